// The settings from which a peer connection's ICE agent is built, as far as the renomination
// setting and the agent's flag options go. The rest of the engine's settings arrive with the
// parts that read them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace vantrel::webrtc {

// Gives the value each nomination carries.
using NominationValueGenerator = std::function<uint32_t()>;

struct renominationSettings {
  bool enabled = false;
  NominationValueGenerator generator;
  bool automatic = false;
  // Set only on the working copy that options edit; never stored.
  bool manual = false;
  std::optional<base::Duration> automaticInterval;  // absent: the agent's own
  std::optional<uint16_t> attributeType;            // absent: the agent's own
};

// Edits the working copy of the renomination settings.
using RenominationOption = std::function<void(renominationSettings&)>;

// Renomination asked for by hand only: automatic renomination off.
RenominationOption WithManualRenomination();

// A generator of its own counter: 1, 2, 3, ..., wrapping to 0 after 4294967295. Copies share the
// counter.
NominationValueGenerator DefaultNominationValueGenerator();

class SettingEngine {
 public:
  // Turns renomination on. The options edit a copy of the current record (absent ones are
  // skipped); an interval that is present but not above zero is refused and nothing changes. A
  // copy without a generator gets the default counter; automatic renomination is on unless the
  // options asked for manual renomination, so each call decides it afresh, while a stored
  // generator stays.
  base::Error SetICERenomination(const std::vector<RenominationOption>& options = {});

  renominationSettings renomination;
  struct {
    bool IncludeLoopbackCandidate = false;
  } candidates;
  bool iceDisableActiveTCP = false;
  bool iceUseCandidateCheckPriority = false;
};

}  // namespace vantrel::webrtc
