#include "failure_causes.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>

#include "shown_text.h"

namespace ost_host {
namespace {

const char kOstConf[] = "/opt/Velmora/conf/ost.conf";
// The plug-in's records this reads (its texts, as it writes them).
const char kNoCredentials[] = "server username passeord or port is empty!";
const char kLoginFailed[] = "Failed to login storage server: ";
const char kLoginAnswer[] = "Error code ";  // "Error code <code>, descrip <the appliance's text>"
const char kLoginDescription[] = ", descrip ";
const char kLoginClosing[] = ", server ip num ";  // "Failed to login storage server: <address>, server ip num <n>"
const char kNotDiskVolume[] = ") is not DiskVolume";
const char kFileSystemName[] = "FileSystemName (";

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// True when ost.conf sets PORT to something, read as the plug-in reads the file: white space
// goes wherever it stands, the text ends at a zero byte, lines of more than 1023 characters and
// comments are skipped, and the first line that names PORT decides.
bool PortConfigured() {
  std::ifstream conf(kOstConf);
  std::string raw;
  while (std::getline(conf, raw)) {
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    if (raw.size() > 1023) continue;
    std::string line;
    for (char c : raw) {
      if (!isspace(static_cast<unsigned char>(c))) line += c;
    }
    line.resize(strnlen(line.c_str(), line.size()));
    if (line.empty() || line[0] == '#') continue;
    size_t equals = line.find('=');
    if (equals != std::string::npos && line.compare(0, equals, "PORT") == 0) return equals + 1 < line.size();
  }
  return false;
}

// The address of a "Velmora:<address>" server name.
std::string AddressOf(const std::string& server) {
  size_t colon = server.find(':');
  return colon == std::string::npos ? server : server.substr(colon + 1);
}

// Where the credentials of the source or of a copy's target are given.
std::string CredentialsRemedy(bool target) {
  return target ? "give the target's user name and password with --target-credentials FILE (or VELMORA_TARGET_USER "
                  "and VELMORA_TARGET_PASSWORD)"
                : "give the appliance's user name and password with --credentials FILE (or VELMORA_USER and "
                  "VELMORA_PASSWORD)";
}

// True when the appliance's answer to a login says the user name or password is wrong; any
// other refusal (a busy or locked system, say) is the appliance's to explain.
bool WrongCredentials(const std::string& answer) {
  std::string lower;
  for (char c : answer) lower += static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return lower.find("password") != std::string::npos;
}

// The first failed login of the records: the server it was for (named by the plug-in's closing
// record of the login, whichever of the server's management addresses answered) and the
// appliance's last answer to that login's attempts. Each attempt's record follows the answer to
// it, if any; the closing record counts the server's other addresses, so the login's own
// attempts are the last (count + 1) before it and an answer to an earlier login is never taken.
std::string LoginRefused(const std::vector<ErrRecord>& records, const CommandContext& context) {
  std::vector<std::string> answers;  // per attempt, in order: the appliance's answer or ""
  std::string pending, answer, address;
  for (const ErrRecord& r : records) {
    if (StartsWith(r.message, kLoginAnswer)) {
      pending = r.message.substr(sizeof kLoginAnswer - 1);
      continue;
    }
    if (!StartsWith(r.message, kLoginFailed)) continue;
    const std::string attempt = r.message.substr(sizeof kLoginFailed - 1);
    const size_t closing = attempt.find(kLoginClosing);
    if (closing == std::string::npos) {
      answers.push_back(pending);
      pending.clear();
      continue;
    }
    address = attempt.substr(0, closing);
    const size_t others = strtoul(attempt.c_str() + closing + strlen(kLoginClosing), nullptr, 10);
    for (size_t k = 0; k <= others && k < answers.size() && answer.empty(); ++k) {
      answer = answers[answers.size() - 1 - k];
    }
    break;
  }
  if (address.empty() || answer.empty()) return "";
  // "<code>, descrip <the appliance's text>"
  const size_t description = answer.find(kLoginDescription);
  const std::string code = answer.substr(0, description);
  const std::string text = description == std::string::npos ? answer : answer.substr(description + strlen(kLoginDescription));
  if (!WrongCredentials(text)) {
    return "ost-host: the appliance at " + address + " refused the login (code " + code + ", \"" + text +
           "\"): the appliance says why; try again later, and if it keeps refusing, look at the appliance";
  }
  const bool target = !context.target_server.empty() && AddressOf(context.target_server) == address;
  return "ost-host: the appliance at " + address + " did not accept the login (\"" + text + "\"): the user name or password " +
         (target ? "given for the target server" : "given") + " is wrong; " + CredentialsRemedy(target);
}

std::string NoCredentials(const CommandContext& context) {
  if (!PortConfigured()) {
    return std::string("ost-host: ") + kOstConf + " sets no PORT, so the plug-in cannot reach the appliance: add "
           "PORT=<the appliance's REST port> as the README shows";
  }
  // With the source's own credentials not empty, the server meant is a copy's target.
  if (!context.target_server.empty() && context.target_credentials_given && !context.source_credentials_empty) {
    return "ost-host: the plug-in found no user name or password for the target server " + context.target_server +
           ": " + CredentialsRemedy(true);
  }
  if (!context.target_server.empty() && !context.target_credentials_given) {
    return "ost-host: the target server " + context.target_server +
           " was opened without credentials and the plug-in holds no stored session for it (one is stored at a "
           "login to it): " + CredentialsRemedy(true);
  }
  return "ost-host: a server was opened without a user name or password and the plug-in holds no stored session "
         "for it: " + CredentialsRemedy(false);
}

std::string NotDiskVolume(const ErrRecord& record) {
  std::string lsu = record.message.substr(sizeof kFileSystemName - 1);
  lsu.resize(lsu.find(kNotDiskVolume));
  return "ost-host: NetBackup lists the LSU " + lsu +
         " in no disk pool of this server, and the plug-in uses only the disk volumes of its disk pools: add " +
         lsu + " as a disk volume of a disk pool of the server's type (in the test bed: " +
         "$VELMORA_TESTBED_STATE/netbackup.json, as the README shows)";
}

}  // namespace

namespace {
std::string FirstCause(const std::vector<ErrRecord>& records, const CommandContext& context) {
  std::string refused = LoginRefused(records, context);
  if (!refused.empty()) return refused;
  for (const ErrRecord& r : records) {
    if (r.message == kNoCredentials) return NoCredentials(context);
    if (StartsWith(r.message, kFileSystemName) && r.message.find(kNotDiskVolume) != std::string::npos) {
      return NotDiskVolume(r);
    }
  }
  return "";
}
}  // namespace

// The texts taken from the log (an address, the appliance's answer, an LSU name) may hold any
// byte: the line shows them escaped, so it stays one line and moves no terminal's cursor.
std::string FailureCause(const std::vector<ErrRecord>& records, const CommandContext& context) {
  return Shown(FirstCause(records, context));
}

}  // namespace ost_host
