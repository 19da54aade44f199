// Whom the etcd store trusts and what it sends: no password over plain HTTP; with a CA set, no
// member whose certificate another CA signed, not even one that OpenSSL's own settings name; no
// proxy but the one of its own setting; no file of a size that no certificate or password has.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "persist/etcd_store.h"
#include "support/etcd_cluster.h"
#include "support/scripted_member.h"

namespace {

using persist::Kind;
using ::testing::HasSubstr;
using ::testing::Not;
using vimo_test::ScopedVariable;

// The text is long and unusual, so a substring search of an error or of received bytes does not
// match it by chance.
constexpr const char* password = "the-password-that-stays-home";

// A folder of the test's own with a password file, and the store's settings cleared.
class EtcdTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "vimo-trust-XXXXXX").string();
    // mkdtemp writes the final name over the six X's in place, hence the mutable buffer. A failed
    // assertion here leaves SetUp at once and the test body does not run, but TearDown still does;
    // folder is then still empty, because it is assigned only after success.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder = pattern;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the mode is narrowed.
    std::ofstream(folder + "/password") << password << "\n";
    ::chmod((folder + "/password").c_str(), 0600);
    for (const char* name :
         {"VIMO_ETCD_CA", "VIMO_ETCD_CERT", "VIMO_ETCD_KEY", "SSL_CERT_DIR", "SSL_CERT_FILE"}) {
      // With a name alone the variable is cleared, with a second argument it is set; a value from
      // the developer's shell would otherwise decide the outcome.
      variables.push_back(std::make_unique<ScopedVariable>(name));
    }
    variables.push_back(std::make_unique<ScopedVariable>("VIMO_KEY_FILE", folder + "/secret.key"));
    variables.push_back(std::make_unique<ScopedVariable>("VIMO_ETCD_TIMEOUT_MS", "1000"));
    variables.push_back(std::make_unique<ScopedVariable>("VIMO_ETCD_USER", "user"));
    variables.push_back(
        std::make_unique<ScopedVariable>("VIMO_ETCD_PASSWORD_FILE", folder + "/password"));
  }

  void TearDown() override {
    // The settings go before the folder, so that none of them still names a file that has been
    // removed.
    variables.clear();
    std::filesystem::remove_all(folder);
  }

  std::string folder;
  std::vector<std::unique_ptr<ScopedVariable>> variables;
};

// Makes the store of `setting` and writes through it; returns the error's text, or "" if none.
std::string errorOfAWrite(const std::string& setting) {
  // Making the store and writing are both inside the try, so a refusal at either step comes back
  // as text. Another type of exception passes through, and GoogleTest reports it as a failure of
  // the test.
  try {
    persist::storeFromSetting(setting)->set(Kind::plain, "p", "v");
    return "";
  } catch (const persist::StoreError& error) {
    return error.what();
  }
}

TEST_F(EtcdTrustTest, LoginWithoutTlsIsRefusedBeforeAnythingIsSent) {
  // Whatever took the port of a member that is down: it would take the password and log in.
  const vimo_test::ScriptedMember listener(vimo_test::healthyAnswer);
  // SetUp has set a user and a password file but no CA, and this member has no certificate, so the
  // login would have to travel in the clear.
  const std::string error = errorOfAWrite("etcd://" + listener.endpoint() + "/trust");
  EXPECT_THAT(error, HasSubstr("a login needs TLS"));
  EXPECT_THAT(error, HasSubstr("VIMO_ETCD_CA"));
  EXPECT_THAT(error, Not(HasSubstr(password)));
  EXPECT_THAT(listener.received(), Not(HasSubstr(password)));
  // No request was served at all; the check of the raw bytes above also covers a password sent in
  // something that is not a complete request.
  EXPECT_EQ(listener.methods(), std::vector<std::string>{});
}

TEST_F(EtcdTrustTest, OnlyTheClustersCaIsTrustedNotTheSystemsNorOpenSslsDefaults) {
  // Called for the file cluster-ca.crt that it leaves in the folder; the certificate it returns is
  // not needed.
  vimo_test::makeMemberCertificate(folder, "cluster-ca", "member");
  const vimo_test::MemberCertificate rogue =
      vimo_test::makeMemberCertificate(folder, "rogue-ca", "rogue");
  // The CA that signed the rogue member, where OpenSSL's defaults look when nothing else is set.
  const std::string system = folder + "/system-certs";
  std::filesystem::create_directory(system);
  std::filesystem::copy_file(folder + "/rogue-ca.crt", system + "/rogue-ca.crt");
  // OpenSSL finds a CA in a directory by a file name made from the subject's hash, and rehash
  // makes those links. Without them the directory would offer nothing to trust, and the test would
  // pass without proving anything.
  ASSERT_EQ(std::system(("openssl rehash '" + system + "' >/dev/null 2>&1").c_str()), 0);
  const ScopedVariable directory("SSL_CERT_DIR", system);
  const ScopedVariable file("SSL_CERT_FILE", system + "/rogue-ca.crt");

  const struct {
    const char* ca;
    bool trusted;
  } cases[] = {
      {"cluster-ca.crt", false},
      {"rogue-ca.crt", true},  // the same member, with its own CA set: it would serve
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.ca);
    // A new member for each case, so that its record starts empty.
    const vimo_test::ScriptedMember member(vimo_test::healthyAnswer, &rogue);
    const ScopedVariable ca("VIMO_ETCD_CA", folder + "/" + entry.ca);
    const std::string error = errorOfAWrite("etcd://" + member.endpoint() + "/trust");
    if (entry.trusted) {
      // The control: the rogue certificate works once its own CA is set, so the refusal in the
      // other case comes from the choice of CA and not from a broken certificate.
      EXPECT_EQ(error, "");
      EXPECT_THAT(member.methods(), ::testing::Contains("kv/txn"));
    } else {
      EXPECT_THAT(error, HasSubstr("does not verify"));
      EXPECT_EQ(member.methods(), std::vector<std::string>{});
      EXPECT_THAT(member.received(), Not(HasSubstr(password)));
    }
  }
}

TEST_F(EtcdTrustTest, OnlyTheProxyOfItsOwnSettingIsUsedNeverOneOfTheEnvironment) {
  // Without a login the store accepts plain HTTP; with one it would refuse before it reached a
  // proxy or a member.
  const ScopedVariable noUser("VIMO_ETCD_USER");
  const ScopedVariable noPassword("VIMO_ETCD_PASSWORD_FILE");
  // A proxy that would see the plain HTTP whole: it serves as the member would, and records.
  const vimo_test::ScriptedMember proxy(vimo_test::healthyAnswer);
  const std::string proxyUrl = "http://" + proxy.endpoint();
  std::vector<std::unique_ptr<ScopedVariable>> environment;
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    environment.push_back(std::make_unique<ScopedVariable>(name, proxyUrl));
  }
  // The wildcard is in force while the store's own proxy is tried, so that round also shows that
  // no_proxy does not switch that proxy off.
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    environment.push_back(std::make_unique<ScopedVariable>(name, "*"));
  }
  // The order matters: the second round drops the last two of the eight variables, leaving the six
  // that name a proxy, and nothing puts them back.
  for (const bool ours : {true, false}) {
    SCOPED_TRACE(ours ? "VIMO_ETCD_PROXY names the proxy" : "the environment names a proxy");
    std::unique_ptr<ScopedVariable> setting;
    if (ours) {
      setting = std::make_unique<ScopedVariable>("VIMO_ETCD_PROXY", proxyUrl);
    } else {
      // Without no_proxy, which would pass every host by in any case.
      environment.resize(environment.size() - 2);
    }
    // The proxy lives through both rounds and keeps its record, so only growth within the round
    // counts: the requests of the first round must not be taken for use in the second.
    const std::size_t before = proxy.methods().size();
    const vimo_test::ScriptedMember member(vimo_test::healthyAnswer);
    EXPECT_EQ(errorOfAWrite("etcd://" + member.endpoint() + "/trust"), "");
    // Just one of the two sees the write: the proxy answers by itself and the member stays idle,
    // or the member is reached directly and the proxy's count stays as it was.
    EXPECT_EQ(proxy.methods().size() > before, ours);
    EXPECT_EQ(member.methods().empty(), ours);
  }
}

TEST_F(EtcdTrustTest, FilesLargerThanAnyCertificateOrPasswordAreRefusedBeforeTheyAreRead) {
  vimo_test::makeMemberCertificate(folder, "ca", "member");
  const struct {
    const char* variable;
    // In bytes: 1 << 20 is 1048576, so the first size tried for the CA is 1048577, and for the
    // password 4097.
    off_t limit;
    const char* named;
  } files[] = {
      {"VIMO_ETCD_CA", off_t{1} << 20, "1 MiB"},
      {"VIMO_ETCD_PASSWORD_FILE", 4096, "4 KiB"},
  };
  for (const auto& file : files) {
    // Over the limit by a byte, and by far: a sparse file that nothing could read whole.
    for (const off_t size : {file.limit + 1, off_t{64} << 30}) {
      SCOPED_TRACE(std::string(file.variable) + " of " + std::to_string(size) + " bytes");
      const std::string path = folder + "/large";
      // The same path is used in each round; O_TRUNC drops the length left by the round before.
      const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(descriptor, 0);
      // Extending a file this way writes no data, so even the size of 64 GiB takes hardly any disk
      // space.
      ASSERT_EQ(::ftruncate(descriptor, size), 0);
      ::close(descriptor);
      const ScopedVariable ca("VIMO_ETCD_CA", folder + "/ca.crt");
      // This must come after the line above: in the CA case both set the same variable and the
      // later one has to win. In the password case the good CA stays, so the missing TLS is not
      // what gets refused.
      const ScopedVariable large(file.variable, path);
      const vimo_test::ScriptedMember member(vimo_test::healthyAnswer);
      const std::string error = errorOfAWrite("etcd://" + member.endpoint() + "/trust");
      EXPECT_THAT(error, HasSubstr(file.variable));
      EXPECT_THAT(error, HasSubstr(path));
      EXPECT_THAT(error, HasSubstr("more than the " + std::string(file.named)));
      EXPECT_EQ(member.methods(), std::vector<std::string>{});
    }
  }
}

TEST_F(EtcdTrustTest, PasswordAtItsSizeLimitIsSent) {
  // Exactly the limit, with no newline after it; the test above refuses one byte more.
  const std::string longest(4096, 'p');
  // Truncating the existing file keeps the mode 0600 that SetUp gave it.
  std::ofstream(folder + "/password", std::ios::trunc) << longest;
  vimo_test::MemberCertificate certificate =
      vimo_test::makeMemberCertificate(folder, "ca", "member");
  const ScopedVariable ca("VIMO_ETCD_CA", folder + "/ca.crt");
  const vimo_test::ScriptedMember member(vimo_test::healthyAnswer, &certificate);
  EXPECT_EQ(errorOfAWrite("etcd://" + member.endpoint() + "/trust"), "");
  // Finding the whole text shows that the password was not cut short on its way.
  EXPECT_THAT(member.received(), HasSubstr(longest));
}

TEST_F(EtcdTrustTest, MemberWhoseCertificateNamesAnotherHostIsRefused) {
  const struct {
    const char* subject;
    bool trusted;
  } cases[] = {
      {"IP:127.0.0.1", true},
      {"DNS:member.test", false},
      {"IP:127.0.0.2", false},
  };
  // The file does not exist yet; the loop makes it before the store is created and reads the
  // setting.
  const ScopedVariable ca("VIMO_ETCD_CA", folder + "/ca.crt");
  // Gives each certificate a name of its own: member0, member1, member2.
  int count = 0;
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.subject);
    // Signed by the CA that the store trusts, for the name of the case.
    const vimo_test::MemberCertificate certificate = vimo_test::makeMemberCertificate(
        folder, "ca", "member" + std::to_string(count++), entry.subject);
    const vimo_test::ScriptedMember member(vimo_test::healthyAnswer, &certificate);
    const std::string error = errorOfAWrite("etcd://" + member.endpoint() + "/trust");
    if (entry.trusted) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_THAT(error, HasSubstr("does not verify"));
      EXPECT_EQ(member.methods(), std::vector<std::string>{});
      EXPECT_THAT(member.received(), Not(HasSubstr(password)));
    }
  }
}

TEST_F(EtcdTrustTest, SettingsThatCannotWorkAreRefusedNamingTheSettingBeforeAnythingIsSent) {
  // Leaves ca.crt, member.crt and member.key, which the cases below refer to.
  vimo_test::makeMemberCertificate(folder, "ca", "member");
  for (const char* file : {"empty", "newline"}) {
    std::ofstream(folder + "/" + file) << (std::string(file) == "newline" ? "\n" : "");
    ::chmod((folder + "/" + file).c_str(), 0600);
  }
  // An empty optional clears a variable, which is not the same as setting it to an empty string.
  const std::optional<std::string> unset;
  const std::string ca = folder + "/ca.crt";
  using Variables = std::vector<std::pair<const char*, std::optional<std::string>>>;
  const struct {
    const char* name;
    // Applied on top of SetUp's settings, so the user and password file stay unless a case clears
    // them. The client certificate without a CA does so, since the login would also be refused for
    // want of TLS.
    Variables variables;
    std::string endpoints;  // HOST:PORT of the member is put for "MEMBER"
    std::vector<std::string> refusal;
  } cases[] = {
      {"an empty CA file",
       {{"VIMO_ETCD_CA", folder + "/empty"}},
       "MEMBER",
       {"VIMO_ETCD_CA", "is empty"}},
      {"an empty password file",
       {{"VIMO_ETCD_CA", ca}, {"VIMO_ETCD_PASSWORD_FILE", folder + "/empty"}},
       "MEMBER",
       {"VIMO_ETCD_PASSWORD_FILE", "is empty"}},
      {"a password file of a newline alone",
       {{"VIMO_ETCD_CA", ca}, {"VIMO_ETCD_PASSWORD_FILE", folder + "/newline"}},
       "MEMBER",
       {"VIMO_ETCD_PASSWORD_FILE", "holds no password"}},
      {"a client certificate without a CA",
       {{"VIMO_ETCD_USER", unset},
        {"VIMO_ETCD_PASSWORD_FILE", unset},
        {"VIMO_ETCD_CERT", folder + "/member.crt"},
        {"VIMO_ETCD_KEY", folder + "/member.key"}},
       "MEMBER",
       {"VIMO_ETCD_CA", "a client certificate needs TLS"}},
      {"a client certificate without its key",
       {{"VIMO_ETCD_CA", ca}, {"VIMO_ETCD_CERT", folder + "/member.crt"}},
       "MEMBER",
       {"VIMO_ETCD_KEY", "a client certificate needs its key"}},
      {"a client key without its certificate",
       {{"VIMO_ETCD_CA", ca}, {"VIMO_ETCD_KEY", folder + "/member.key"}},
       "MEMBER",
       {"VIMO_ETCD_CERT", "a client certificate needs its key"}},
      {"an endpoint with an empty host",
       {{"VIMO_ETCD_CA", ca}},
       ":MEMBERPORT",
       {"has an endpoint that is not HOST:PORT", ":MEMBERPORT/trust"}},
      {"a host before a tab",
       {{"VIMO_ETCD_CA", ca}},
       "member.test\tMEMBER",
       {"has an endpoint that is not HOST:PORT"}},
      {"a URL after a tab",
       {{"VIMO_ETCD_CA", ca}},
       "MEMBER\thttps://MEMBER",
       {"it takes the form etcd://HOST:PORT"}},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    const vimo_test::ScriptedMember member(vimo_test::healthyAnswer);
    const std::string port = member.endpoint().substr(member.endpoint().rfind(':') + 1);
    const auto placed = [&member, &port](std::string text) {
      for (const auto& [mark, value] : {std::pair<std::string, std::string>{"MEMBERPORT", port},
                                        {"MEMBER", member.endpoint()}}) {
        // Searches from the start until the mark is gone, as one endpoint holds it twice. This
        // ends because a host and port do not contain the mark.
        for (std::size_t at; (at = text.find(mark)) != std::string::npos;) {
          text.replace(at, mark.size(), value);
        }
      }
      return text;
    };
    std::vector<std::unique_ptr<ScopedVariable>> scoped;
    for (const auto& [name, value] : entry.variables) {
      scoped.push_back(value ? std::make_unique<ScopedVariable>(name, *value)
                             : std::make_unique<ScopedVariable>(name));
    }
    const std::string error = errorOfAWrite("etcd://" + placed(entry.endpoints) + "/trust");
    for (const std::string& words : entry.refusal) {
      // The expected words take the same replacement, so ":MEMBERPORT/trust" is looked for with
      // the real port.
      EXPECT_THAT(error, HasSubstr(placed(words)));
    }
    EXPECT_EQ(member.methods(), std::vector<std::string>{});
    // Stricter than a search for the password: not one byte may arrive, though the odd endpoints
    // also carry this member's address or port.
    EXPECT_EQ(member.received(), "");
  }
}

}  // namespace
