// The exit's switch and its follow of a renamed device: the sentence a dropped switch answers
// with, and the pure rules of following a rename.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "internal/daemon/client/client.h"

namespace vantrel::app {

VANTREL_SENTINEL(errExitSwitchSuperseded,
                 "another exit was chosen before this one's tunnel opened, so this choice was "
                 "dropped");

// What a directory list says about the chosen exit device: a new name with its tag when the
// device was renamed, or an ID to store when the name now leads to another ID; all empty when
// there is nothing to do.
struct exitRename {
  std::string name;
  std::string tag;
  std::string id;
};

// `name` is the chosen device's name, `id` the stored ID of it (may be empty).
exitRename exitRenamed(const std::vector<client::Device>& devices, const std::string& name,
                       const std::string& id);

// Whether the exit may follow a device renamed with `tag`: untagged devices always, tagged ones
// only when the tag is this account's own seat tag.
bool followable(const std::string& tag, const std::string& own);

}  // namespace vantrel::app
