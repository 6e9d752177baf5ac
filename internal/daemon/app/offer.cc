// Release notices judged into the update offer that the status model shows.
#include "internal/daemon/app/offer.h"

#include <algorithm>

#include "base/format.h"
#include "internal/config/config.h"
#include "internal/daemon/app/daemon.h"
#include "internal/protocol/protocol.h"

namespace vantrel::app {

std::function<bool()> canInstallHere = platformCanInstall;

ReleaseJudgement judgeRelease(std::string_view payload, std::string_view running,
                              std::string_view os, std::string_view arch,
                              const VerifyRelease& verify) {
  ReleaseJudgement j;
  base::Result<protocol::ReleaseNotice> notice = protocol::DecodeReleaseNotice(payload);
  if (!notice) {
    j.account = "unreadable: " + notice.error().Message();
    return j;
  }
  base::Result<release::Manifest> m = verify(notice->manifest, notice->sig);
  if (!m) {
    j.account = "not taken: " + m.error().Message();
    return j;
  }
  if (!release::Newer(running, m->version)) {
    j.account = base::Sprintf("%s is not newer than %s", m->version, running);
    return j;
  }
  const bool ships = std::any_of(m->files.begin(), m->files.end(), [&](const release::File& f) {
    return f.platform == os && f.arch == arch;
  });
  if (!ships) {
    j.account = base::Sprintf("%s ships nothing for %s/%s", m->version, os, arch);
    return j;
  }
  j.offer = std::make_shared<screen::Update>();
  j.offer->version = m->version;
  j.offer->current = std::string(running);
  j.account = base::Sprintf("%s is on offer (running %s)", m->version, running);
  j.manifest = std::make_shared<const release::Manifest>(std::move(*m));
  return j;
}

bool sameUpdate(const std::shared_ptr<const screen::Update>& a,
                const std::shared_ptr<const screen::Update>& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

void Daemon::onRelease(std::string_view payload) {
  takeRelease(payload, config::kVersion, release::Verify);
}

void Daemon::takeRelease(std::string_view payload, std::string_view running,
                         const VerifyRelease& verify) {
  // The signature check and the parsing run before mu is taken: the signaling reader calls this
  // and must never wait on a reader of the offer.
  ReleaseJudgement j = judgeRelease(payload, running, config::kOS, config::kArch, verify);
  if (j.offer) {
    j.offer->can_install = canInstallHere();
    j.offer->keeps_sessions = true;
  }
  bool same;
  {
    std::lock_guard lk(update_.mu);
    // A repeated notice keeps the state of an update under way or failed, so the person still
    // sees it.
    if (j.offer && update_.last && update_.last->version == j.offer->version) {
      j.offer->state = update_.last->state;
      j.offer->error = update_.last->error;
    }
    std::shared_ptr<const screen::Update> offer = std::move(j.offer);
    same = sameUpdate(update_.last, offer);
    update_.last = std::move(offer);
    update_.manifest = std::move(j.manifest);
  }
  logger_.Infof("release notice: %s", j.account);
  if (!same) Changed();
}

std::shared_ptr<const screen::Update> Daemon::Update() const {
  std::lock_guard lk(update_.mu);
  return update_.last;
}

}  // namespace vantrel::app
