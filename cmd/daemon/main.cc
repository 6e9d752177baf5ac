#include <string>
#include <vector>

#include "cmd/daemon/run.h"

int main(int argc, char** argv) {
  return vantrel::daemoncmd::Main(std::vector<std::string>(argv + 1, argv + argc));
}
