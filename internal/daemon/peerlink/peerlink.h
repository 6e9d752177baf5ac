// The daemon's real peer connection as the surfaces the tunnel registry, the tunnel attempt and
// the stream layer are written against: peer::Conn as a registry::PeerConn, and the WebRTC peer
// connection, its data channels and its SCTP transport as proxy::PeerConnection,
// proxy::DataChannel and proxy::SCTPTransport. The adapters hold what they wrap by shared_ptr and
// pass every call straight through: no thread and no copy on the data path.
#pragma once

#include <memory>

#include "base/error.h"
#include "internal/daemon/connect/connect.h"
#include "internal/daemon/peer/conn.h"
#include "internal/daemon/proxy/peerconn.h"
#include "internal/daemon/registry/peer.h"
#include "rtc/webrtc/data_channel.h"
#include "rtc/webrtc/peer_connection.h"
#include "rtc/webrtc/sctp_transport.h"

namespace vantrel::peerlink {

// The connection as the registry and the attempt use it. Dropping the last holder closes it.
std::shared_ptr<registry::PeerConn> Wrap(std::shared_ptr<peer::Conn> conn);
// The daemon's peer connection behind one that Wrap made; none for any other.
std::shared_ptr<peer::Conn> Unwrap(const std::shared_ptr<registry::PeerConn>& link);

// The stack's objects as the stream layer uses them; null in, null out. A channel wrapped alone
// must be held by its user until it opens (those of a wrapped connection are held for it).
std::shared_ptr<proxy::PeerConnection> WrapPeerConnection(
    std::shared_ptr<webrtc::PeerConnection> pc);
std::shared_ptr<proxy::DataChannel> WrapDataChannel(std::shared_ptr<webrtc::DataChannel> dc);
std::shared_ptr<proxy::SCTPTransport> WrapSCTP(std::shared_ptr<webrtc::SCTPTransport> t);

// The attempt's settings as the connection's own.
peer::Config ConfigFor(const connect::PeerConfig& pc);

// Builds the daemon's peer connection for an attempt: connect::Options::NewPeer.
base::Result<std::shared_ptr<registry::PeerConn>> NewPeer(const connect::PeerConfig& pc);

}  // namespace vantrel::peerlink
