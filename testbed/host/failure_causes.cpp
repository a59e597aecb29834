#include "failure_causes.h"

#include <fstream>

namespace ost_host {
namespace {

const char kOstConf[] = "/opt/Velmora/conf/ost.conf";
// The plug-in's records this reads (its texts, as it writes them).
const char kNoCredentials[] = "server username passeord or port is empty!";
const char kLoginFailed[] = "Failed to login storage server: ";
const char kLoginAnswer[] = "Error code ";  // "Error code <code>, descrip <the appliance's text>"
const char kNotDiskVolume[] = ") is not DiskVolume";
const char kFileSystemName[] = "FileSystemName (";

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// True when ost.conf sets PORT to something.
bool PortConfigured() {
  std::ifstream conf(kOstConf);
  std::string line;
  while (std::getline(conf, line)) {
    if (StartsWith(line, "PORT=") && line.size() > 5) return true;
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

std::string LoginRefused(const std::vector<ErrRecord>& records, const CommandContext& context) {
  std::string answer, address;
  for (const ErrRecord& r : records) {
    if (answer.empty() && StartsWith(r.message, kLoginAnswer)) {
      size_t description = r.message.find(", descrip ");
      answer = description == std::string::npos ? r.message : r.message.substr(description + 10);
    } else if (!answer.empty() && StartsWith(r.message, kLoginFailed)) {
      address = r.message.substr(sizeof kLoginFailed - 1);
      size_t end = address.find(',');
      if (end != std::string::npos) address.resize(end);
      break;
    }
  }
  if (address.empty()) return "";
  const bool target = !context.target_server.empty() && AddressOf(context.target_server) == address;
  return "ost-host: the appliance at " + address + " did not accept the login (\"" + answer + "\"): the user name or password " +
         (target ? "given for the target server" : "given") + " is wrong; " + CredentialsRemedy(target);
}

std::string NoCredentials(const CommandContext& context) {
  if (!PortConfigured()) {
    return std::string("ost-host: ") + kOstConf + " sets no PORT, so the plug-in cannot reach the appliance: add "
           "PORT=<the appliance's REST port> as the README shows";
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

std::string FailureCause(const std::vector<ErrRecord>& records, const CommandContext& context) {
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

}  // namespace ost_host
