// The words the daemon and the control server share on the signaling socket: the envelope every
// signaling message is, the payloads envelopes carry, the envelope kinds, the close codes with
// which the server ends a device's socket, the answers to tunnel checks and repair claims, the
// shape of device names and tags, and the text a device signs to prove itself in "hello".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vantrel::protocol {

// Envelope kinds.
inline constexpr std::string_view kKindHello = "hello";
inline constexpr std::string_view kKindReady = "ready";
inline constexpr std::string_view kKindOffer = "offer";
inline constexpr std::string_view kKindAnswer = "answer";
inline constexpr std::string_view kKindCandidate = "candidate";
inline constexpr std::string_view kKindError = "error";
inline constexpr std::string_view kKindCallRefused = "call_refused";
inline constexpr std::string_view kKindDialRequest = "dial_request";
inline constexpr std::string_view kKindTunnelCheck = "tunnel_check";
inline constexpr std::string_view kKindTunnelHeld = "tunnel_held";
inline constexpr std::string_view kKindTunnelAbsent = "tunnel_absent";
inline constexpr std::string_view kKindTunnelDropped = "tunnel_dropped";
inline constexpr std::string_view kKindTunnelClaims = "tunnel_claims";
inline constexpr std::string_view kKindTunnelProbe = "tunnel_probe";
inline constexpr std::string_view kKindRepairClaim = "repair_claim";
inline constexpr std::string_view kKindRepairFloor = "repair_floor";
inline constexpr std::string_view kKindRepairYield = "repair_yield";
inline constexpr std::string_view kKindRepairHold = "repair_hold";
inline constexpr std::string_view kKindRelease = "release";
inline constexpr std::string_view kKindDirectoryChanged = "directory_changed";
inline constexpr std::string_view kKindSeatsChanged = "seats_changed";
inline constexpr std::string_view kKindJoinRequested = "join_requested";

inline constexpr int MaxDeviceNameLen = 64;
inline constexpr int MaxTagLen = 32;

// WebSocket close codes with which the server ends a device's socket.
inline constexpr int CloseDeviceUnknown = 4001;   // the device was removed from the directory
inline constexpr int CloseDeviceReplaced = 4002;  // another connection claimed this device
inline constexpr int CloseDeviceMoved = 4003;     // the device sits in another organisation

// One signaling message. Empty texts and bytes and zero numbers are left out of the JSON.
struct Envelope {
  std::string kind{};
  std::string to{};
  std::string from{};       // stamped by the server when it relays; the daemon never sets it
  std::string device_id{};  // only in "hello"
  std::string reason{};
  std::string about{};
  std::string payload{};    // one JSON value as it stands on the wire; empty for none
  int64_t sent_at = 0;    // Unix ms: set by the socket on offer, answer and candidate
  int64_t relayed_at = 0; // Unix ms: set by the server only
  std::string cert{};       // DER certificate bytes (Base64 in the JSON)
  std::string proof{};      // ASN.1 DER ECDSA signature bytes (Base64 in the JSON)
  int64_t proof_at = 0;   // Unix seconds the proof covers

  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// The envelope as one JSON object, keys in the order of the fields. Fails only on a payload that
// is not one JSON value.
base::Result<std::string> EncodeEnvelope(const Envelope& e);
// Reads an envelope: members in any order, names matched as the server's decoder matches them,
// unknown members ignored. The payload keeps its exact bytes.
base::Result<Envelope> DecodeEnvelope(std::string_view text);

// Payload of "offer" and "answer".
struct SessionDescription {
  std::string type{};  // "offer", "pranswer", "answer" or "rollback"
  std::string sdp{};
  bool restart = false;  // the offer restarts ICE on a conversation that already exists

  friend bool operator==(const SessionDescription&, const SessionDescription&) = default;
};
base::Result<std::string> EncodeSessionDescription(const SessionDescription& d);
base::Result<SessionDescription> DecodeSessionDescription(std::string_view text);

// Payload of "candidate". An absent mid or index is left out; a present empty mid or 0 index is
// written.
struct Candidate {
  std::string candidate{};
  std::optional<std::string> sdp_mid{};
  std::optional<uint16_t> sdp_mline_index{};

  friend bool operator==(const Candidate&, const Candidate&) = default;
};
base::Result<std::string> EncodeCandidate(const Candidate& c);
base::Result<Candidate> DecodeCandidate(std::string_view text);

// Payload of "tunnel_claims": the peers this device holds an open tunnel with.
struct TunnelClaims {
  std::vector<std::string> peers{};  // written as [] when empty, never null

  friend bool operator==(const TunnelClaims&, const TunnelClaims&) = default;
};
base::Result<std::string> EncodeTunnelClaims(const TunnelClaims& c);
base::Result<TunnelClaims> DecodeTunnelClaims(std::string_view text);

// Payload of "release": the signed release manifest and its signature record, each a JSON
// document carried as a string, checked by the self-update and only carried here.
struct ReleaseNotice {
  std::string manifest{};
  std::string sig{};

  friend bool operator==(const ReleaseNotice&, const ReleaseNotice&) = default;
};
base::Result<std::string> EncodeReleaseNotice(const ReleaseNotice& n);
base::Result<ReleaseNotice> DecodeReleaseNotice(std::string_view text);

// The answer of the control server's TURN credential route (no envelope carries it). The
// password is a secret: never log it.
struct TURNCredential {
  std::string username{};
  std::string password{};
  int64_t ttl = 0;  // seconds
  std::vector<std::string> uris{};

  friend bool operator==(const TURNCredential&, const TURNCredential&) = default;
};
base::Result<std::string> EncodeTURNCredential(const TURNCredential& c);
base::Result<TURNCredential> DecodeTURNCredential(std::string_view text);

// The server's answer to a tunnel check.
enum class Verdict : int64_t { NoAnswer = 0, Absent = 1, Held = 2, Gone = 3 };
inline constexpr Verdict VerdictNoAnswer = Verdict::NoAnswer;
inline constexpr Verdict VerdictAbsent = Verdict::Absent;
inline constexpr Verdict VerdictHeld = Verdict::Held;
inline constexpr Verdict VerdictGone = Verdict::Gone;
// "absent", "held", "gone"; "no answer" for 0 and any other value.
std::string String(Verdict v);

// The answer to a repair claim.
enum class Floor : int64_t { Unknown = 0, Granted = 1, Yielded = 2 };
inline constexpr Floor FloorUnknown = Floor::Unknown;
inline constexpr Floor FloorGranted = Floor::Granted;
inline constexpr Floor FloorYielded = Floor::Yielded;
// "granted", "yielded"; "no answer" for 0 and any other value.
std::string String(Floor f);

// True when the name is not empty, holds at most MaxDeviceNameLen characters (code points; an
// invalid UTF-8 byte counts as one) and has no ':'. Callers trim white space first.
bool ValidDeviceName(std::string_view name);

// The shape of an organisation's or member's tag: 1 to 32 of a-z, 0-9 and '-', beginning and
// ending with a letter or digit.
bool TagShape(std::string_view tag);

// The exact bytes the device key signs in "hello": "vantrel hello v1", the device id, the
// SHA-256 of the token in lower-case hex and the Unix time in seconds, each but the last
// followed by one line feed.
std::string HelloProofMessage(std::string_view device_id, std::string_view token, int64_t at);

// True only for an "offer" whose payload decodes as a session description with restart set.
bool RestartOffer(const Envelope& e);

}  // namespace vantrel::protocol
