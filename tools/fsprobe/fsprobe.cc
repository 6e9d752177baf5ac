// fsprobe runs one local file operation and prints its answer as the file link would carry it
// (JSON on standard output), or its error on standard error with exit status 1.
//
//   fsprobe list DIR [BASE]        fsprobe size DIR           fsprobe places [PIN...]
//   fsprobe keep PATH...           fsprobe mkdir PLACE NAME   fsprobe rename PATH NAME
//   fsprobe delete [-p] PATH...    fsprobe trash PATH...      fsprobe open PATH|URL
//   fsprobe reveal PATH
#include <cstdio>
#include <string>
#include <vector>

#include "base/json.h"
#include "internal/localfs/localfs.h"

namespace localfs = vantrel::localfs;
namespace base = vantrel::base;

namespace {

int Usage() {
  std::fputs(
      "usage: fsprobe list DIR [BASE] | size DIR | places [PIN...] | keep PATH... |\n"
      "               mkdir PLACE NAME | rename PATH NAME | delete [-p] PATH... |\n"
      "               trash PATH... | open PATH|URL | reveal PATH\n",
      stderr);
  return 2;
}

int Report(const base::Error& err) {
  std::fprintf(stderr, "fsprobe: %s\n", err.Message().c_str());
  return 1;
}

template <typename T>
int Print(const base::Result<T>& r) {
  if (!r) return Report(r.error());
  std::printf("%s\n", localfs::ToJson(*r).c_str());
  return 0;
}

int Done(const base::Error& err) {
  if (err) return Report(err);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string op = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  if (op == "list" && (args.size() == 1 || args.size() == 2)) {
    return Print(localfs::List(args[0], args.size() == 2 ? args[1] : ""));
  }
  if (op == "size" && args.size() == 1) return Print(localfs::DirSize(args[0]));
  if (op == "places") {
    localfs::Places p = localfs::PlacesOf();
    if (!args.empty()) p.pins = localfs::KeepDirs(args);
    std::printf("%s\n", localfs::ToJson(p).c_str());
    return 0;
  }
  if (op == "keep") {
    base::json::Writer w;
    w.BeginArray();
    for (const std::string& d : localfs::KeepDirs(args)) w.String(d);
    w.EndArray();
    std::printf("%s\n", w.Finish().value_or("").c_str());
    return 0;
  }
  if (op == "mkdir" && args.size() == 2) return Print(localfs::Mkdir(args[0], args[1]));
  if (op == "rename" && args.size() == 2) return Print(localfs::Rename(args[0], args[1]));
  if (op == "delete") {
    const bool permanent = !args.empty() && args[0] == "-p";
    if (permanent) args.erase(args.begin());
    return Print(localfs::Delete(args, permanent));
  }
  if (op == "trash" && !args.empty()) return Done(localfs::MoveToTrash(args));
  if (op == "open" && args.size() == 1) return Done(localfs::Open(args[0]));
  if (op == "reveal" && args.size() == 1) return Done(localfs::Reveal(args[0]));
  return Usage();
}
