// What a console certificate is for, as its address line names it.
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>

#include <memory>
#include <vector>

#include "engine/ui/ui.h"

namespace quorl::ui {

// Reads just the first PEM certificate of the chain and collects its subject alternative names
// into two lists, so DNS names come before IP addresses whatever their order in the extension.
// Text without a certificate gives an empty string, a certificate without such names gives "[]".
std::string CertNames(std::string_view chainPEM) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(chainPEM.data(), static_cast<int>(chainPEM.size())),
                                                BIO_free);
  if (!bio) return {};
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                   X509_free);
  if (!cert) return {};
  std::vector<std::string> dns, ips;
  // The call returns a list the caller frees, or null when the extension is absent; the loop
  // condition checks for that null.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) {
      const ASN1_IA5STRING* s = n->d.dNSName;
      dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
    } else if (n->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* s = n->d.iPAddress;
      char buf[INET6_ADDRSTRLEN] = {};
      const int len = ASN1_STRING_length(s);
      // The octet count picks the family: 4 is IPv4, 16 is IPv6, and another length is skipped.
      const int fam = len == 4 ? AF_INET : len == 16 ? AF_INET6 : 0;
      if (fam && inet_ntop(fam, ASN1_STRING_get0_data(s), buf, sizeof buf)) ips.emplace_back(buf);
    }
  }
  GENERAL_NAMES_free(names);
  std::string out = "[";
  bool first = true;
  for (const auto* list : {&dns, &ips})
    for (const auto& n : *list) {
      if (!first) out += ' ';
      first = false;
      out += n;
    }
  return out + "]";
}

}  // namespace quorl::ui
