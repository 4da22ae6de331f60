// Bounds on the work that one request does for what a mail server or a
// message sends. The mail host is the user's choice, so every reply and every
// message may be hostile: these numbers keep memory, disk and time finite.
#pragma once

#include <cstddef>

namespace veskal {

// ---- POP3 replies ------------------------------------------------------------

// One message as RETR or TOP brings it, in memory or in a temporary file.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{64} << 20;
// One message's header as TOP brings it: the inbox keeps one for each of its
// rows. (A header read from RETR, for a server without TOP, is kept to this
// size too.)
inline constexpr std::size_t kMaxHeaderBytes = std::size_t{256} << 10;
// The whole-mailbox listings of the inbox (UIDL, LIST).
inline constexpr std::size_t kMaxListingBytes = std::size_t{10} << 20;

// Besides the read time-out between two receives, one multi-line reply gets an
// overall time: a grace period plus the time its cap takes at a slow but
// honest rate. A server trickling a byte now and then cannot hold the request
// longer than that (64 MB: about 9.5 minutes; 10 MB: about 2.3 minutes).
inline constexpr int kReplyGraceMs = 60 * 1000;
inline constexpr std::size_t kReplyMinBytesPerSecond = std::size_t{128} << 10;
inline constexpr long reply_time_limit_ms(std::size_t cap) {
    return kReplyGraceMs + static_cast<long>(cap / kReplyMinBytesPerSecond) * 1000;
}

// ---- MIME structure ------------------------------------------------------------

// Nested multiparts below this depth are not descended into.
inline constexpr int kMimeMaxDepth = 5;
// The walk stops after this many parts, rendering what it has met.
inline constexpr int kMimeMaxParts = 1000;
// The header block of a part is looked for in its first bytes only.
inline constexpr std::size_t kMimeMaxPartHeader = 64 * 1024;
// Longest boundary parameter used.
inline constexpr std::size_t kMaxBoundary = 256;

// ---- Header text -------------------------------------------------------------

// A header value decoded for a page (encoded words, charsets) is cut here.
inline constexpr std::size_t kMaxDecodedHeader = 16 * 1024;

// ---- Body text -----------------------------------------------------------------

// A body text converted to UTF-8 for a page (a text part, a quote, the source
// view) is cut here. A message is at most kMaxMessageBytes, but in UTF-8 its
// text can grow: Latin and Cyrillic letters take two bytes, most CJK three.
inline constexpr std::size_t kMaxPageText = std::size_t{32} << 20;

}  // namespace veskal
