// The Joiner builds the status model on demand from the daemon's live sources: the account's
// device directory, the tunnel registry, the activity view with each peer's attempts, and the
// connector's per-peer tunnel states. Between snapshots it keeps only the rendered form of the
// attempts that have ended, which never change.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/daemon/client/client.h"
#include "internal/daemon/peerstate/peerstate.h"
#include "internal/daemon/screen/model.h"
#include "internal/daemon/view/view.h"

namespace vantrel::screen {

// The states of a tunnel registry entry, numbered as the registry numbers them.
enum class RegistryState : int { Dialing = 0, Open = 1, Failed = 2 };

// What the registry holds for a peer: its entry's state, and whether it has an entry at all (the
// state means nothing without one).
struct ConnReading {
  RegistryState state = RegistryState::Dialing;
  bool known = false;
};

// The tunnel registry as the model reads it. Implementations are safe to call from several tasks
// at once.
class Conns {
 public:
  virtual ~Conns() = default;
  virtual ConnReading ConnState(std::string_view peer_id) const = 0;
};

// The account's device directory: its devices in directory order, or why they cannot be had.
using Lister = std::function<base::Result<std::shared_ptr<const std::vector<client::Device>>>(
    const base::Context& ctx)>;

// The connector's answers about one peer, attached once the connector exists.
using StatesFunc = std::function<peerstate::State(std::string_view peer_id)>;
using WaitingFunc = std::function<bool(std::string_view peer_id)>;

// The attempts that have ended, rendered for people and written as JSON, by the view's attempt:
// a snapshot renders only the attempts still running and those it has not seen before. Safe
// from several tasks at once.
class AttemptCache {
 public:
  // The rendered form of a from the view, in lang; made, and kept while a lasts, when a has ended.
  SharedAttempt Get(const std::shared_ptr<const view::Attempt>& a, std::string_view lang);
  // Ends one snapshot that used `used` attempts: what no snapshot asked for since the last call
  // is let go once it outnumbers them.
  void Sweep(size_t used);

 private:
  struct Entry {
    std::weak_ptr<const view::Attempt> source;
    std::string lang;
    SharedAttempt rendered;
    bool used = false;
  };
  std::mutex mu_;  // guards entries_; rendering happens outside it
  std::unordered_map<const view::Attempt*, Entry> entries_;
};

// The view's attempt as the model shows it, in lang.
Attempt RenderAttempt(std::string_view lang, const view::Attempt& a);

class Joiner {
 public:
  // The sources, set before the Joiner is shared and never changed after. Each may be absent: an
  // absent source reads as empty, false or none, except that an absent token check or cloud
  // check reads as the good answer.
  std::function<std::string()> self_id;
  Lister dir;
  std::shared_ptr<const screen::Conns> conns;
  std::shared_ptr<const view::View> view;
  std::function<std::string()> lang;
  std::function<bool()> token_live;
  std::function<bool()> cloud_reachable;
  std::function<std::vector<Account>()> accounts;
  std::function<std::optional<screen::Orgs>()> orgs;
  std::function<std::optional<screen::Update>()> update;
  std::function<std::optional<GoogleEnd>()> google;
  std::function<std::string()> email;
  std::optional<screen::Web> web;

  // Attaches the connector's per-peer state and its wait for signaling; until then rows use the
  // directory's online flag for their buttons and never show repairing or waiting for
  // signaling. Safe while snapshots run.
  void AttachConnector(StatesFunc states, WaitingFunc waiting_for_signaling);

  // The model as the sources stand now, in the current language; the directory's error when it
  // cannot give its devices (nothing else is consulted then). Safe from several tasks at once.
  base::Result<Model> Snapshot(const base::Context& ctx) const;

 private:
  mutable std::mutex mu_;  // guards the two attached functions; held only to copy them
  StatesFunc states_;
  WaitingFunc waiting_;
  mutable AttemptCache attempts_;
};

// The status of the path kind a view records ("ice.path.lan" gives "lan", "ice.path.hole_punch"
// gives "p2p"); empty for any other kind.
std::string_view pathStatus(std::string_view path_kind);

// The stable order of device rows: this machine first, then connected rows, then online ones,
// then by lower-cased name, then by name. Equal rows keep their order.
void SortRows(std::vector<Device>& rows);

}  // namespace vantrel::screen
