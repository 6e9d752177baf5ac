#include "cmd/rd/program.h"

int main(int argc, char** argv) {
  return vantrel::rdprog::Run(std::vector<std::string>(argv + 1, argv + argc),
                              vantrel::rdprog::BuiltSources());
}
