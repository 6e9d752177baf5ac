// Control codes under their ECMA-48 names, and the small named values that programs and the
// terminal share (kitty keyboard flags, clipboard names).
#pragma once

#include <cstdint>

namespace vantrel::ansi {

// C0.
inline constexpr uint8_t NUL = 0x00;
inline constexpr uint8_t SOH = 0x01;
inline constexpr uint8_t STX = 0x02;
inline constexpr uint8_t ETX = 0x03;
inline constexpr uint8_t EOT = 0x04;
inline constexpr uint8_t ENQ = 0x05;
inline constexpr uint8_t ACK = 0x06;
inline constexpr uint8_t BEL = 0x07;
inline constexpr uint8_t BS = 0x08;
inline constexpr uint8_t HT = 0x09;
inline constexpr uint8_t LF = 0x0A;
inline constexpr uint8_t VT = 0x0B;
inline constexpr uint8_t FF = 0x0C;
inline constexpr uint8_t CR = 0x0D;
inline constexpr uint8_t SO = 0x0E;
inline constexpr uint8_t SI = 0x0F;
inline constexpr uint8_t DLE = 0x10;
inline constexpr uint8_t DC1 = 0x11;
inline constexpr uint8_t DC2 = 0x12;
inline constexpr uint8_t DC3 = 0x13;
inline constexpr uint8_t DC4 = 0x14;
inline constexpr uint8_t NAK = 0x15;
inline constexpr uint8_t SYN = 0x16;
inline constexpr uint8_t ETB = 0x17;
inline constexpr uint8_t CAN = 0x18;
inline constexpr uint8_t EM = 0x19;
inline constexpr uint8_t SUB = 0x1A;
inline constexpr uint8_t ESC = 0x1B;
inline constexpr uint8_t FS = 0x1C;
inline constexpr uint8_t GS = 0x1D;
inline constexpr uint8_t RS = 0x1E;
inline constexpr uint8_t US = 0x1F;
inline constexpr uint8_t DEL = 0x7F;

// C1.
inline constexpr uint8_t PAD = 0x80;
inline constexpr uint8_t HOP = 0x81;
inline constexpr uint8_t BPH = 0x82;
inline constexpr uint8_t NBH = 0x83;
inline constexpr uint8_t IND = 0x84;
inline constexpr uint8_t NEL = 0x85;
inline constexpr uint8_t SSA = 0x86;
inline constexpr uint8_t ESA = 0x87;
inline constexpr uint8_t HTS = 0x88;
inline constexpr uint8_t HTJ = 0x89;
inline constexpr uint8_t VTS = 0x8A;
inline constexpr uint8_t PLD = 0x8B;
inline constexpr uint8_t PLU = 0x8C;
inline constexpr uint8_t RI = 0x8D;
inline constexpr uint8_t SS2 = 0x8E;
inline constexpr uint8_t SS3 = 0x8F;
inline constexpr uint8_t DCS = 0x90;
inline constexpr uint8_t PU1 = 0x91;
inline constexpr uint8_t PU2 = 0x92;
inline constexpr uint8_t STS = 0x93;
inline constexpr uint8_t CCH = 0x94;
inline constexpr uint8_t MW = 0x95;
inline constexpr uint8_t SPA = 0x96;
inline constexpr uint8_t EPA = 0x97;
inline constexpr uint8_t SOS = 0x98;
inline constexpr uint8_t SGCI = 0x99;
inline constexpr uint8_t SCI = 0x9A;
inline constexpr uint8_t CSI = 0x9B;
inline constexpr uint8_t ST = 0x9C;
inline constexpr uint8_t OSC = 0x9D;
inline constexpr uint8_t PM = 0x9E;
inline constexpr uint8_t APC = 0x9F;

// Kitty keyboard protocol flags.
inline constexpr int KittyDisambiguateEscapeCodes = 1;
inline constexpr int KittyReportEventTypes = 2;
inline constexpr int KittyReportAlternateKeys = 4;
inline constexpr int KittyReportAllKeysAsEscapeCodes = 8;
inline constexpr int KittyReportAssociatedKeys = 16;
inline constexpr int KittyAllFlags = 31;

// Clipboard names of OSC 52.
inline constexpr char SystemClipboard = 'c';
inline constexpr char PrimaryClipboard = 'p';

}  // namespace vantrel::ansi
