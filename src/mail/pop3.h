// POP3 client: RFC 1939 (USER, PASS, STAT, LIST, TOP, RETR, UIDL, DELE, NOOP,
// QUIT), the RFC 2449 response code [IN-USE] for a locked mailbox, and TLS:
// implicit (port 995) or upgraded with STLS (RFC 2595).
//
// Each mailbox page makes one POP3Class, logs in, runs a few commands and
// quits. Replies are read as a byte stream: a single-line reply up to its
// CR LF, a multi-line reply up to the lone "." however the packets fall, with
// dot-stuffing removed. A server that sends nothing for the read time-out
// (30 s by default) ends the read as if no reply had come.
//
// A multi-line reply is capped (kMaxMessageBytes for a message,
// kMaxHeaderBytes for a header from TOP, kMaxListingBytes for a
// whole-mailbox listing) and has an overall time limit
// (reply_time_limit_ms). Past either the read stops and the connection is
// closed without draining the rest; toolarge() then tells a reply cut at its
// cap from one that broke off.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/limits.h"
#include "common/logger.h"
#include "net/socket.h"
#include "net/tls.h"

namespace veskal {

// The longest command line, argument included, that is sent.
inline constexpr std::size_t kPop3MaxCommand = 255;

// reply without its status line: the text behind the first CR LF when it
// begins with "+OK" (any case); otherwise, or without a CR LF, unchanged.
std::optional<std::string_view> skipstatusline(std::optional<std::string_view> reply);

class POP3Class : public Socket {
public:
    POP3Class();
    ~POP3Class() override;

    // How popconnect secures the connection; Security::None (the default)
    // talks plain POP3.
    void setsecurity(Security security, TlsOptions options = {}) {
        security_ = security;
        tlsoptions_ = std::move(options);
    }

    // Connects (10 s wait) and returns the greeting line with its CR LF; the
    // greeting is not checked for "+OK". With Security::Tls the handshake
    // comes first; with Security::StartTls the greeting is followed by CAPA,
    // STLS, the handshake and CAPA again, and a server that does not offer
    // STLS or refuses it is left with QUIT before anything else is sent.
    // nullopt without a connection, greeting or secure connection;
    // tlserror() then tells a TLS failure (kind None: none of TLS).
    std::optional<std::string_view> popconnect();
    // Whether popconnect asks CAPA (when STLS has not already) so that
    // sendahead can batch commands; off by default: a page that sends a
    // single command gains nothing from the extra exchange.
    void setpipelining(bool want) { want_pipelining_ = want; }
    // Wanted and offered (RFC 2449 PIPELINING in the CAPA reply).
    bool pipelining() const;
    // With pipelining(): writes the command lines (without CR LF) in one
    // write. The methods that later send the same lines, in the same order,
    // send nothing and read the reply that is already on its way, judged as
    // if the command had just been sent alone. A method that sends another
    // line first drops the replies still due and goes on in lockstep, and
    // quit() forgets them. Without pipelining nothing is sent.
    void sendahead(const std::vector<std::string>& lines);

    // The capability names of the last CAPA reply (upper case, one a line's
    // first word); empty when CAPA was not asked or was refused.
    const std::vector<std::string>& capabilities() const { return capabilities_; }

    // 1 when the server accepts the user id, else 0.
    int user(std::string_view userid);
    // 1 logged in; -1 the mailbox is locked by another session ("[IN-USE]" or
    // "unable to lock" in the refusal); 0 any other failure.
    int pass(std::string_view password);
    int loggedin() const { return loggedin_; }

    // The message count; 0 when not logged in or on any failure.
    int stat();
    // The mailbox's size in bytes as the last STAT gave it; 0 when unknown.
    long stat_octets() const { return stat_octets_; }
    // n >= 1: the one-line LIST n reply. n < 1: the whole listing, read as
    // the multi-line reply it is so the next reply is not mistaken for it.
    std::optional<std::string_view> list(int n);
    // Every message's size in bytes by number, from the whole listing;
    // nullopt when it did not arrive whole.
    std::optional<std::map<int, long>> sizes();
    // Size of message n in bytes from LIST n; 0 when unknown.
    long msgsize(int n);
    double msgsizekb(int n);

    // The header of message n ("TOP n 0"), or, from a server that refuses
    // TOP, the header part of RETR n. nullopt for n < 1, when not logged in or
    // when no whole reply came; a "-ERR" line when the server refuses.
    std::optional<std::string_view> top(int n);
    // Message n, as top.
    std::optional<std::string_view> retr(int n);
    // From the blank line that ends the header of message n (the view starts
    // on its CR LF CR LF), or the whole reply when it has none.
    std::optional<std::string_view> retrbody(int n);
    // The unique id of message n from "UIDL n"; nullopt when the server has
    // no such message, offers no UIDL, or the reply is malformed.
    std::optional<std::string> uidl(int n);
    // Every message's unique id by number, from "UIDL"; nullopt when the
    // server offers no UIDL or the listing did not arrive whole.
    std::optional<std::map<int, std::string>> uidl_all();
    // 1 when the server marked message n deleted.
    int dele(int n);
    // Sends QUIT without waiting for the reply and forgets the session.
    void quit();

    // A command without argument, or with the number already written in.
    // The reply line, or nullopt for a "-ERR" reply or none.
    std::optional<std::string_view> command(std::string_view text);
    std::optional<std::string_view> commandarg(std::string_view word, std::string_view argument);
    // As commandarg; the reply line, cut to size - 1 characters, goes to reply
    // (a "-ERR" reply too). 1 for a reply without "-ERR", else 0.
    int commandreply(std::string_view word, std::string_view argument, std::string& reply, std::size_t size);
    std::optional<std::string_view> commandnum(std::string_view word, int number);

    // Sends command_line (with its CR LF) and collects the multi-line reply:
    // the status line and the data lines, each with CR LF, dot-stuffing
    // removed, never the final ".". A "-ERR" status line ends the read at
    // once. nullopt when nothing whole arrived. The result is kept until the
    // next popread.
    std::optional<std::string_view> popread(std::string_view command_line);

    // RETR n written to the open file fd from its current position, as
    // popread would return it, as it arrives. The bytes written; 0 when the
    // reply did not arrive whole or a write failed (the file emptied), or when
    // it was too large: then the file keeps the reply up to its cap, whose
    // whole parts a page can still offer, and toolarge() says so.
    long writebodytofile(int fd, int n);

    // Whether the last multi-line reply was given up at its cap.
    bool toolarge() const { return toolarge_; }
    // The cap of a message reply, in bytes.
    std::size_t messagecap() const { return messagecap_; }
    // The caps and the overall time of multi-line replies; the defaults are
    // the limits of common/limits.h (tests use small ones).
    void setreplycaps(std::size_t message, std::size_t listing, std::size_t header = kMaxHeaderBytes) {
        messagecap_ = message;
        listingcap_ = listing;
        headercap_ = header;
    }
    void setreplytimelimit(long milliseconds) { replytime_ms_ = milliseconds; }

    // Where log lines go: the caller's event log. Without one nothing is logged.
    void setlogger(EventLogger logger) { logger_ = std::move(logger); }
    void enablelog() { if (loglevel_ == 0) loglevel_ = 1; }
    int getloglevel() const { return loglevel_; }
    void setloglevel(int level) { if (level >= 0 && level <= 3) loglevel_ = level; }
    // One event log line: local address, server, context, message. 1 written,
    // 0 when logging is off or the line cannot be written.
    int logline(std::string_view context, std::string_view message);

    // The header cache that the header routines fill: one TOP reply and the
    // number of its message (0 for none).
    std::string& headercache() { return headercache_; }
    int cachedmsg() const { return cachedmsg_; }
    void setcachedmsg(int n) { cachedmsg_ = n; }

private:
    enum class ReadEnd { Whole, Refused, Broken, TooLarge };
    // Receives one multi-line reply and hands it to sink piece by piece:
    // line_end marks the end of a line (the sink adds the CR LF). Refused: the
    // status line was "-ERR"; Broken: the reply did not arrive whole or ran
    // out of time; TooLarge: its data passed cap bytes. Both close the
    // connection. Sets toolarge().
    ReadEnd readmultiline(std::size_t cap, const std::function<void(std::string_view text, bool line_end)>& sink);
    // One reply line with its CR LF, kept in reply_; nullopt when none came whole.
    std::optional<std::string_view> readreply();
    // Logs and sends word and argument and reads the reply line: nullopt when
    // the line is too long or malformed and was not sent, empty when no reply came.
    std::optional<std::string_view> exchange(std::string_view word, std::string_view argument);
    // popread with a cap; header_only keeps the reply only up to the blank
    // line after the header.
    std::optional<std::string_view> collect(std::string_view command_line, bool header_only, std::size_t cap);
    // CAPA into capabilities(); false when the reply did not arrive (a
    // refusal leaves the list empty and counts as an answer).
    bool capa();
    // The STLS upgrade after the greeting; false with tlserror() set.
    bool upgrade();
    // Sends a command line (with CR LF) unless it was sent ahead.
    long sendcommand(std::string_view wire);
    // Whether the reply to a command line has data lines and an end marker.
    static bool multiline_reply(std::string_view line);

    struct Inflight {
        std::string wire;
        bool multiline = false;
    };
    std::deque<Inflight> inflight_;  // sent ahead, replies not yet read
    bool want_pipelining_ = false;

    Security security_ = Security::None;
    TlsOptions tlsoptions_;
    std::string greeting_;
    std::vector<std::string> capabilities_;

    EventLogger logger_;
    std::string headercache_;
    int cachedmsg_ = 0;
    int loggedin_ = 0;
    int loglevel_ = 0;
    std::string reply_;     // the last single-line reply
    std::string popreply_;  // the last popread result
    std::size_t messagecap_ = kMaxMessageBytes;
    std::size_t listingcap_ = kMaxListingBytes;
    std::size_t headercap_ = kMaxHeaderBytes;
    long replytime_ms_ = -1;  // -1: reply_time_limit_ms of the cap
    bool toolarge_ = false;
    long stat_octets_ = 0;
};

}  // namespace veskal
