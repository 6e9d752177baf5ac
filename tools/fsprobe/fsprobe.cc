// fsprobe runs one local file operation and prints its answer as the file link would carry it
// (JSON on standard output), or its error on standard error with exit status 1.
//
//   fsprobe list DIR [BASE]        fsprobe size DIR           fsprobe places [PIN...]
//   fsprobe keep PATH...           fsprobe mkdir PLACE NAME   fsprobe rename PATH NAME
//   fsprobe delete [-p] PATH...    fsprobe trash PATH...      fsprobe open PATH|URL
//   fsprobe reveal PATH
//
// copy and move run a transfer job between this machine ("local") and file servers named with
// --dev ID=SOCKET, printing each progress record as a line of JSON; --ask answers the clash
// questions in order (without it a clash ends the job), and an interrupt stops the job.
//
//   fsprobe copy|move [--dev ID=SOCKET]... [--ask CHOICE,...] [--temp DIR] FROM TO DST PATH...
#include <signal.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/net/conn.h"
#include "base/text.h"
#include "internal/across/across.h"
#include "internal/localfs/localfs.h"

namespace localfs = vantrel::localfs;
namespace base = vantrel::base;
namespace across = vantrel::across;

namespace {

int Usage() {
  std::fputs(
      "usage: fsprobe list DIR [BASE] | size DIR | places [PIN...] | keep PATH... |\n"
      "               mkdir PLACE NAME | rename PATH NAME | delete [-p] PATH... |\n"
      "               trash PATH... | open PATH|URL | reveal PATH |\n"
      "               copy|move [--dev ID=SOCKET]... [--ask CHOICE,...] [--temp DIR]\n"
      "                         FROM TO DST PATH...\n",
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

// Splits "a,b,c"; empty parts are kept so that a mistyped script fails on its answer.
std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t comma = s.find(',', start);
    out.push_back(s.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

int Transfer(bool move, std::vector<std::string> args) {
  std::map<std::string, std::string> socks;
  std::vector<std::string> answers;
  across::Job job;
  job.Move = move;
  size_t i = 0;
  for (; i + 1 < args.size() && args[i].starts_with("--"); i += 2) {
    const std::string& flag = args[i];
    const std::string& value = args[i + 1];
    if (flag == "--dev") {
      const size_t eq = value.find('=');
      if (eq == std::string::npos || eq == 0) return Usage();
      socks[value.substr(0, eq)] = value.substr(eq + 1);
    } else if (flag == "--ask") {
      answers = Split(value);
      job.Ask = true;
    } else if (flag == "--temp") {
      job.TempDir = value;
    } else {
      return Usage();
    }
  }
  if (args.size() < i + 4) return Usage();
  job.From = args[i];
  job.To = args[i + 1];
  job.Dst = args[i + 2];
  job.Paths.assign(args.begin() + static_cast<std::ptrdiff_t>(i + 3), args.end());

  // An interrupt or a termination stops the job as the answer "cancel" would.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread([stop, cancel = cancel] {
    int sig = 0;
    if (sigwait(&stop, &sig) == 0) cancel();
  }).detach();

  across::Doors doors(
      [&socks](const std::string& dev) -> base::Result<vantrel::filesrpc::DialFunc> {
        auto it = socks.find(dev);
        if (it == socks.end())
          return base::Fail(base::Errorf("no socket given for device %q", dev));
        return vantrel::filesrpc::DialFunc([sock = it->second](const base::Context& c) {
          return base::net::Dial(c, "unix", sock);
        });
      });
  size_t asked = 0;
  std::shared_ptr<across::Pusher> pusher;
  pusher = across::NewPusher(
      [&](const across::Progress& p) {
        std::printf("%s\n", across::ToJson(p).c_str());
        std::fflush(stdout);
        if (p.state != "ask") return;
        const across::Choice c = asked < answers.size() ? answers[asked] : across::kCancel;
        ++asked;
        if (!pusher->Answer(c)) {
          std::fprintf(stderr, "fsprobe: the answer %s was refused\n", c.c_str());
          cancel();
        }
      },
      1, job.To, job.Dst);
  across::Ran r = across::Run(ctx, doors, job, pusher.get());
  doors.Close();
  if (r.err) return Report(r.err);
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
  if (op == "copy" || op == "move") return Transfer(op == "move", std::move(args));
  return Usage();
}
