// Certificates for TLS tests, made at run time with OpenSSL (nothing is kept
// in the repository): a private CA and server certificates of each kind a
// client must tell apart, written as PEM files into a scratch directory.
//
//   const TestPki& pki = TestPki::get();
//   FakeServer server;  server.tls(pki.server);        // implicit TLS
//   TlsOptions options{pki.ca, pki.empty_dir};         // trust only the test CA
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/scratch_dir.h"

namespace veskal::test {

// A certificate and its key, as PEM file paths.
struct CertPair {
    std::string cert;
    std::string key;
};

struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using ServerContext = std::unique_ptr<SSL_CTX, SslCtxFree>;

// A server context presenting pair; nullptr when the files cannot be used.
inline ServerContext server_context(const CertPair& pair) {
    ServerContext ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx || SSL_CTX_use_certificate_file(ctx.get(), pair.cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx.get(), pair.key.c_str(), SSL_FILETYPE_PEM) != 1)
        return nullptr;
    return ctx;
}

class TestPki {
public:
    // Made once per test program (P-256 keys, so it takes milliseconds).
    static const TestPki& get() {
        static const TestPki pki;
        return pki;
    }

    std::string ca;         // the CA certificate (a PEM bundle of one)
    std::string ca_dir;     // a hashed CA directory holding only the CA
    std::string empty_dir;  // a CA directory with nothing in it
    CertPair server;        // signed by the CA for IP 127.0.0.1 and DNS localhost
    CertPair other_name;    // signed by the CA for DNS mail.example.org only
    CertPair expired;       // as server, but its validity ended yesterday
    CertPair self_signed;   // for 127.0.0.1 and localhost, signed by itself

private:
    struct KeyFree {
        void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    };
    struct CertFree {
        void operator()(X509* cert) const { X509_free(cert); }
    };
    using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
    using Cert = std::unique_ptr<X509, CertFree>;

    static constexpr long kDay = 24 * 60 * 60;
    static constexpr const char* kLocalNames = "IP:127.0.0.1,DNS:localhost";

    TestPki() : dir_("veskal-pki") {
        ca = dir_.file("ca.pem");
        ca_dir = dir_.file("ca.d");
        empty_dir = dir_.file("empty.d");
        std::filesystem::create_directory(ca_dir);
        std::filesystem::create_directory(empty_dir);

        Key ca_key = new_key();
        Cert ca_cert = make("VESKAL test CA", ca_key.get(), nullptr, ca_key.get(), -kDay, 30 * kDay,
                            {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, "critical,keyCertSign,cRLSign"}});
        write_cert(ca, ca_cert.get());
        char hashed[32];
        std::snprintf(hashed, sizeof hashed, "%08lx.0", X509_subject_name_hash(ca_cert.get()));
        write_cert(ca_dir + "/" + hashed, ca_cert.get());

        server = leaf("server", "127.0.0.1", kLocalNames, ca_cert.get(), ca_key.get(), -kDay, 30 * kDay);
        other_name = leaf("other", "mail.example.org", "DNS:mail.example.org", ca_cert.get(), ca_key.get(), -kDay,
                          30 * kDay);
        expired = leaf("expired", "127.0.0.1", kLocalNames, ca_cert.get(), ca_key.get(), -30 * kDay, -kDay);
        self_signed = leaf("self", "127.0.0.1", kLocalNames, nullptr, nullptr, -kDay, 30 * kDay);
    }

    static Key new_key() { return Key(EVP_EC_gen("P-256")); }

    // A certificate for key; issuer nullptr: signed by itself with key.
    Cert make(const char* common_name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, long from_s, long until_s,
              const std::vector<std::pair<int, std::string>>& extensions) {
        Cert cert(X509_new());
        X509* x = cert.get();
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial_);
        X509_gmtime_adj(X509_getm_notBefore(x), from_s);
        X509_gmtime_adj(X509_getm_notAfter(x), until_s);
        X509_set_pubkey(x, key);
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1,
                                   -1, 0);
        X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
        for (const auto& [nid, value] : extensions) {
            X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
            X509_add_ext(x, extension, -1);
            X509_EXTENSION_free(extension);
        }
        X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256());
        return cert;
    }

    CertPair leaf(const std::string& file, const char* common_name, const std::string& names, X509* issuer,
                  EVP_PKEY* issuer_key, long from_s, long until_s) {
        Key key = new_key();
        Cert cert = make(common_name, key.get(), issuer, issuer_key, from_s, until_s,
                         {{NID_basic_constraints, "critical,CA:FALSE"}, {NID_subject_alt_name, names}});
        CertPair pair{dir_.file(file + ".pem"), dir_.file(file + ".key")};
        write_cert(pair.cert, cert.get());
        std::FILE* f = std::fopen(pair.key.c_str(), "w");
        if (f) {
            PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
            std::fclose(f);
        }
        return pair;
    }

    static void write_cert(const std::string& path, X509* cert) {
        std::FILE* f = std::fopen(path.c_str(), "w");
        if (!f) return;
        PEM_write_X509(f, cert);
        std::fclose(f);
    }

    ScratchDir dir_;
    long serial_ = 0;
};

}  // namespace veskal::test
