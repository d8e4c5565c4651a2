#include "servers/test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <stdexcept>

namespace quorvell::testsrv {
namespace {

EVP_PKEY* newKey()
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr) {
        throw std::runtime_error("test CA: key generation failed");
    }
    return key;
}

std::string certToPem(X509* cert)
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return out;
}

std::string keyToPem(EVP_PKEY* key)
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return out;
}

void addExt(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) {
        throw std::runtime_error("test CA: bad extension");
    }
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

X509* newCert(EVP_PKEY* key, const char* cn)
{
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    return cert;
}

bool isIp(const std::string& s)
{
    unsigned char buf[16];
    return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

} // namespace

struct TestCa::Impl {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    ~Impl()
    {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

TestCa::TestCa()
    : _impl(std::make_unique<Impl>())
{
    _impl->key = newKey();
    _impl->cert = newCert(_impl->key, "Quorvell Test CA");
    X509_set_issuer_name(_impl->cert, X509_get_subject_name(_impl->cert));
    addExt(_impl->cert, _impl->cert, NID_basic_constraints, "critical,CA:TRUE");
    addExt(_impl->cert, _impl->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExt(_impl->cert, _impl->cert, NID_subject_key_identifier, "hash");
    X509_sign(_impl->cert, _impl->key, EVP_sha256());
    _caPem = certToPem(_impl->cert);
}

TestCa::~TestCa() = default;

Leaf TestCa::issue(const std::vector<std::string>& names) const
{
    EVP_PKEY* key = newKey();
    X509* cert = newCert(key, names.empty() ? "localhost" : names.front().c_str());
    X509_set_issuer_name(cert, X509_get_subject_name(_impl->cert));
    std::string san;
    for (const auto& n : names) {
        if (!san.empty()) {
            san += ",";
        }
        san += (isIp(n) ? "IP:" : "DNS:") + n;
    }
    if (!san.empty()) {
        addExt(cert, _impl->cert, NID_subject_alt_name, san.c_str());
    }
    addExt(cert, _impl->cert, NID_basic_constraints, "critical,CA:FALSE");
    addExt(cert, _impl->cert, NID_ext_key_usage, "serverAuth");
    addExt(cert, _impl->cert, NID_authority_key_identifier, "keyid:always");
    X509_sign(cert, _impl->key, EVP_sha256());
    Leaf leaf{certToPem(cert), keyToPem(key)};
    X509_free(cert);
    EVP_PKEY_free(key);
    return leaf;
}

} // namespace quorvell::testsrv
