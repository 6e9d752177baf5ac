#include "cmd/sess/program.h"

int main(int argc, char** argv) {
  return vantrel::sessprog::Run(std::vector<std::string>(argv + 1, argv + argc));
}
