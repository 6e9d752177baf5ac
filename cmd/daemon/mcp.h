// The mcp command: the MCP server that an AI coding assistant starts as its child, on the
// process's standard streams, with the daemon reached over its control socket and, asked for, a
// mailbox that letters from the account's other devices arrive in.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/net/conn.h"
#include "internal/vanmcp/server.h"

namespace vantrel::daemoncmd {

base::Error runMCP(const std::vector<std::string>& args);

// The parent process's command line, split into its arguments.
base::Result<std::vector<std::string>> parentArgs();
// Empty when a mailbox may be opened for that parent; else why not.
std::string channelAllowed(const base::Result<std::vector<std::string>>& args);
// The mailbox's socket in the per-user folder.
base::Result<std::string> mailboxPath(const std::string& socket, const std::string& name);
// Claims the first free mailbox of the name (or of the working folder's) and registers its door.
base::Result<std::pair<std::string, std::shared_ptr<base::net::Listener>>> openMailbox(
    const base::Context& ctx, const std::string& socket, const std::string& requested);
// Drops the mailbox when the daemon goes and opens it again when it is back, until ctx ends.
void keepMailbox(const base::Context& ctx, const std::string& socket, const std::string& requested,
                 const std::shared_ptr<vanmcp::Server>& server);

}  // namespace vantrel::daemoncmd
