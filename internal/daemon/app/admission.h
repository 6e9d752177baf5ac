// Admission of the streams other devices open into this one: what an ask is (its door kind, its
// narrow word, the offer it uses), and whether the account's directory admits the calling device
// to it, in full or within a scope.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/daemon/client/client.h"
#include "internal/daemon/proxy/label/label.h"
#include "internal/daemon/proxy/serve.h"
#include "internal/daemon/proxy/uses.h"

namespace vantrel::app {

// The directory entry of a device id, or null.
const client::Device* entryOf(const std::vector<client::Device>& devices, std::string_view id);
// Whether a host is a loopback address literal.
bool loopbackHost(std::string_view host);

// Whether a target is this device's file page: host "localhost" in any case, the page's port.
bool filePageTarget(const proxy::Target& target);
// The same for an address, "host:port".
bool filePageAddress(std::string_view address);

// What the proxy's own-device dial gives for any address but the file page's.
VANTREL_SENTINEL(errNotThePage, "not this device's page");

// The admission word naming the kind of an ask: "sess", "files", "rd", "diag", "port", or empty
// for a door no kind word covers (a mailbox, an unknown door).
std::string doorKind(const proxy::Ask& ask);

// The narrow word of a target on this machine's loopback ("port:8080"): only for a target whose
// host is "localhost" in lower case or a loopback address; empty otherwise, and for doors and the
// file page.
std::string narrowWord(const proxy::Ask& ask);

// Whether the directory `devices` admits the device `caller_id` to `ask` on the device
// `self_id`, and within what scope. Without this device in the list nothing is admitted; when
// this device's entry has no admission list everything from a listed caller is.
proxy::Admission admitsIn(const std::vector<client::Device>& devices, std::string_view self_id,
                          std::string_view caller_id, const proxy::Ask& ask);

// The offer an ask uses on this device: "exit" for a target off this machine, "files" for the
// file page, a door's offer kind; empty for loopback targets and the diagnostics doors.
std::string offerKind(const proxy::Ask& ask);

// Who uses the offers "exit", "files", "sess" and "rd", by directory name (a device the
// directory does not list by its id); only kinds with a user have a key.
std::map<std::string, std::vector<std::string>> offerUsersIn(
    const proxy::Uses& uses, const std::vector<client::Device>& devices);

}  // namespace vantrel::app
