#include <string>
#include <vector>

#include "cmd/files/program.h"

int main(int argc, char** argv) {
  return vantrel::files::Run(std::vector<std::string>(argv + 1, argv + argc));
}
