// The error kinds that cross the control socket: the daemon chooses an answer's status code by
// them, and the client turns the status code back into the same kind.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace vantrel::ipc {

VANTREL_SENTINEL(ErrNotRunning, "no daemon is listening");
VANTREL_SENTINEL(ErrNotPermitted, "not allowed to connect to the daemon's socket");
VANTREL_SENTINEL(ErrOutdatedDaemon, "the daemon answering is older than this binary");
VANTREL_SENTINEL(ErrNotAwaitingLogin, "this daemon is not waiting for a login here");
VANTREL_SENTINEL(ErrBadCredentials, "email or password was not accepted");
VANTREL_SENTINEL(ErrNameTaken, "another device in that account has this name");
VANTREL_SENTINEL(ErrCurrentAccount, "that account is the one in use");
VANTREL_SENTINEL(ErrNoSuchAccount, "no saved account with that email");
VANTREL_SENTINEL(ErrGoogleOff, "this server does not offer google login");

// A refusal as the daemon worded it: its text is the daemon's sentence, and it unwraps to the
// kind its status code stands for.
class saidError final : public base::ErrorNode {
 public:
  saidError(std::string text, base::Error kind) : text_(std::move(text)), kind_(std::move(kind)) {}
  std::string Text() const override { return text_; }
  std::vector<base::Error> Unwrap() const override { return {kind_}; }
  std::string TypeName() const override { return "*ipc.saidError"; }
  const base::Error& kind() const { return kind_; }

 private:
  std::string text_;
  base::Error kind_;
};

// A control-server refusal of an organisation action, passed through with the server's status
// and words.
class OrgRefusal final : public base::ErrorNode {
 public:
  OrgRefusal(int status, std::string text) : Status(status), Text_(std::move(text)) {}
  std::string Text() const override { return Text_; }
  std::string TypeName() const override { return "*ipc.OrgRefusal"; }
  // The server wants the organisation named before it makes a join link.
  bool NameTheOrganisation() const {
    return Status == 409 && Text_ == "name the organisation first";
  }

  int Status;
  std::string Text_;
};

}  // namespace vantrel::ipc
