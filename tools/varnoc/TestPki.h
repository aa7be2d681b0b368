#pragma once
// A throwaway certificate authority for tests, made with the openssl command in a folder of the
// test's root: two authorities ("ca", trusted by the tests that want it, and "other"), signers
// issued by them, and the content every signed file of the tests holds.
//
//   ca.pem, other.pem                 the authorities
//   good, good2 (ca, 10 days), expired (ca, 2020), stranger (other): NAME.pem, NAME.key
//   content.plist                     the profile com.example.signed, "Signed Wi-Fi"
// Sign() makes more signed files there.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/plist/PlistFile.h"
#include "platform/process/Settings.h"

namespace qv::varnoc::pki {

inline std::string PkiDir() { return RootedPath("/pki"); }

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Runs a shell command in the PKI folder; false (with a test failure) when it fails.
inline bool RunInPki(const std::string& command) {
  const std::string line = "cd '" + PkiDir() + "' && " + command + " >>openssl.log 2>&1";
  const bool ok = std::system(line.c_str()) == 0;
  EXPECT_TRUE(ok) << command << "\n" << Slurp(PkiDir() + "/openssl.log");
  return ok;
}

inline PlistValue SignedContent() {
  const auto s = [](const char* text) { return PlistValue::String(text); };
  return PlistValue::Dictionary(
      {{"Identifier", s("com.example.signed")},
       {"DisplayName", s("Signed Wi-Fi")},
       {"Payloads", PlistValue::Array({PlistValue::Dictionary(
                        {{"Type", s("Wi-Fi")}, {"Identifier", s("com.example.signed.wifi")}})})}});
}

// Signs content.plist into `out` with `options` (e.g. "-signer good.pem -inkey good.key").
inline bool Sign(const std::string& options, const std::string& out, const char* form = "DER") {
  return RunInPki("openssl cms -sign -binary -nodetach -in content.plist " + options +
                  " -outform " + form + " -out " + out);
}

inline void MakeTestPki() {
  namespace fs = std::filesystem;
  fs::create_directories(PkiDir());
  std::string xml;
  ASSERT_TRUE(WritePlistXml(SignedContent(), xml));
  std::ofstream(PkiDir() + "/content.plist") << xml;
  std::ofstream(PkiDir() + "/ca.cnf") << "[ca]\ndefault_ca=d\n[d]\ndir=.\ndatabase=index.txt\n"
                                         "new_certs_dir=.\nserial=serial\ndefault_md=sha256\n"
                                         "policy=p\nunique_subject=no\n[p]\ncommonName=supplied\n"
                                         "organizationName=optional\n";
  std::ofstream(PkiDir() + "/index.txt").flush();
  std::ofstream(PkiDir() + "/serial") << "01\n";
  for (const char* authority : {"ca", "other"}) {
    ASSERT_TRUE(RunInPki(std::string("openssl req -x509 -newkey rsa:2048 -nodes -keyout ") +
                         authority + ".key -out " + authority +
                         ".pem -days 30 -subj '/CN=Example " +
                         (authority == std::string("ca") ? "Test" : "Other") + " Authority'"));
  }
  const auto signer = [](const std::string& name, const std::string& ca, const std::string& dates) {
    return RunInPki("openssl req -newkey rsa:2048 -nodes -keyout " + name + ".key -out " + name +
                    ".csr -subj '/O=Example/CN=" + name + "'") &&
           RunInPki("openssl ca -batch -config ca.cnf -cert " + ca + ".pem -keyfile " + ca +
                    ".key -in " + name + ".csr -out " + name + ".pem -notext " + dates);
  };
  ASSERT_TRUE(signer("good", "ca", "-days 10"));
  ASSERT_TRUE(signer("good2", "ca", "-days 20"));
  ASSERT_TRUE(signer("expired", "ca", "-startdate 20200101000000Z -enddate 20200102000000Z"));
  ASSERT_TRUE(signer("stranger", "other", "-days 10"));
}

}  // namespace qv::varnoc::pki
