#include "app/sealed_form.h"

#include <charconv>
#include <utility>

#include "app/session.h"
#include "cgi/request.h"
#include "common/base64.h"

namespace veskal {

namespace {

constexpr std::string_view kFormMarker = "VKF1";
// What AES-GCM adds to the sealed bytes: the nonce before, the tag after.
constexpr std::size_t kSealOverhead = 12 + 16;
// Room in the page's post for the password, the user id, the host and the
// multipart framing around the sealed text.
constexpr std::size_t kPostRoom = 64 * 1024;

// The authenticated data: the kind, then each bound value after its length,
// so no two different bindings give the same bytes.
std::string binding_data(const FormBinding& b) {
    std::string aad(kFormMarker);
    for (std::string_view value : {b.userid, b.host, b.client_addr})
        aad.append("\n").append(std::to_string(value.size())).append(":").append(value);
    return aad;
}

std::size_t base64url_length(std::size_t bytes) { return (bytes * 4 + 2) / 3; }

// The next line of `text` from `pos`, which moves past its line end; nullopt
// when no line end follows.
std::optional<std::string_view> next_line(std::string_view text, std::size_t& pos) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    return line;
}

}  // namespace

std::size_t max_sealed_form_text() { return static_cast<std::size_t>(kMaxPostBody) - kPostRoom; }

std::string seal_form(const KeptForm& form, const FormBinding& binding, std::time_t expires,
                      const std::string& key_file) {
    // A content type never holds a line end; one that did would move the body.
    std::string type = form.content_type;
    for (char& c : type)
        if (c == '\n' || c == '\r') c = ' ';
    std::string plain(kFormMarker);
    plain.append("\n").append(std::to_string(expires)).append("\n").append(type).append("\n");
    if (base64url_length(plain.size() + form.body.size() + kSealOverhead) > max_sealed_form_text()) return {};
    plain += form.body;
    std::string sealed = session_seal(plain, binding_data(binding), key_file);
    return sealed.empty() ? std::string() : EncodeBase64Url(sealed);
}

OpenedForm open_form(std::string_view text, const FormBinding& binding, std::time_t now, const std::string& key_file) {
    OpenedForm opened;
    if (text.empty() || text.size() > max_sealed_form_text()) return opened;
    auto sealed = DecodeBase64Url(text);
    if (!sealed) return opened;
    auto plain = session_unseal(*sealed, binding_data(binding), key_file);
    sealed.reset();
    if (!plain) return opened;
    std::string_view view(*plain);
    std::size_t pos = 0;
    auto marker = next_line(view, pos);
    auto expiry = next_line(view, pos);
    auto type = next_line(view, pos);
    if (!marker || *marker != kFormMarker || !expiry || !type) return opened;
    long long expires = 0;
    auto [end, error] = std::from_chars(expiry->data(), expiry->data() + expiry->size(), expires);
    if (error != std::errc() || end != expiry->data() + expiry->size()) return opened;
    if (now > expires) {
        opened.fault = SealedFormFault::Expired;
        return opened;
    }
    opened.fault = SealedFormFault::None;
    opened.form.content_type = std::string(*type);
    plain->erase(0, pos);
    opened.form.body = std::move(*plain);
    return opened;
}

}  // namespace veskal
