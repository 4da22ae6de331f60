// Reading the request: the query string, the POST body, and the fields of
// URL-encoded and multipart/form-data bodies.
//
// Values come back exactly as they travel: nothing here URL-decodes.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veskal {

// One table entry is the raw text of one '&'-separated segment ("name=value",
// a bare word, or empty).
using FormTable = std::vector<std::string>;

inline constexpr std::size_t kFormTableCapacity = 255;
// Largest body we accept; anything above is answered as an allocation failure.
inline constexpr long kMaxPostBody = 64L * 1024 * 1024;

// Splits text at '&' into at most n entries (see the contract in request.cpp).
FormTable cgi_split(std::string_view text, std::size_t n = kFormTableCapacity);

// Splits the query string into the process-wide query table that cgi_has and
// cgi_get look in; returns the entry count. Until it is called the table is empty.
std::size_t cgi_parse_query(std::string_view query);

bool cgi_has(std::string_view name);
std::optional<std::string_view> cgi_get(std::string_view name);
std::optional<std::string_view> form_get(std::string_view name, const FormTable& table);

// The CGI variables, read from the environment once at start-up: the program
// uses these copies and never reads the environment for them again.
struct CgiVariables {
    std::optional<std::string> content_type;  // CONTENT_TYPE; nullopt when not set
    std::string content_length;                // CONTENT_LENGTH as sent
    std::string server_software;               // SERVER_SOFTWARE
    // Every variable by name (HTTP_HOST, REMOTE_ADDR, QUERY_STRING, ...; the
    // block file may name any of them).
    std::map<std::string, std::string, std::less<>> variables;

    std::optional<std::string_view> get(std::string_view name) const;
    std::string_view get_or_empty(std::string_view name) const { return get(name).value_or(std::string_view()); }
};
CgiVariables read_cgi_env();

// The refusals of post_read; the list editors word theirs differently.
struct PostReadTexts {
    std::string_view no_length = "Error: POST contained no CONTENT_LENGTH value";
    std::string_view negative_length = "Error: POST contained no CONTENT_LENGTH value";
    std::string_view no_type = "Error: POST contained no CONTENT_TYPE value";
    std::string_view no_buffer = " bytes for POST buffer";         // after "Error: Couldn't allocate N"
    std::string_view short_read = " bytes of CGI input from stdin";  // after "Error: Couldn't read N"
};

// Reads the POST body. With report set every failure ends the request with
// error_page; with it clear a failure returns nullopt. Not "post": nullopt.
std::optional<std::string> post_read(const CgiVariables& cgi, std::string_view method, std::string_view css,
                                     bool rawcgi, bool report, const PostReadTexts& texts = {});

// Reads up to length bytes of standard input, looping over short reads, until
// the length is reached or the input ends; returns the count read.
std::size_t read_stdin(char* buffer, std::size_t length);

// Boundary from the content type: everything after its first '=', at most 256 characters.
std::string post_boundary(std::string_view content_type);
// Boundary from the body's first line, when it has one; otherwise `current`.
std::string post_boundary_from_body(std::string_view body, std::string current);

// One field of a multipart/form-data body; nullopt when absent or undelimited.
std::optional<std::string> multipart_get(std::string_view body, std::string_view boundary,
                                         std::string_view name);

// ScriptURL: the BaseURL setting when it is an http(s) URL or a path, else the
// SCRIPT_NAME path; unsafe bytes percent-encoded, cut to 256 characters. Empty
// when neither gives one.
std::string compose_script_url(std::string_view base_url, std::string_view script_name);
// A BaseURL setting that links can start with: an http(s) URL or a path.
bool base_url_usable(std::string_view base_url);

}  // namespace veskal
