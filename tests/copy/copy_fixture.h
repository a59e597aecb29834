// Shared set-up of the copy tests: the REST test set-up with shortened file-copy waits, the two
// default appliances A and B of the simulator, a relation from A's OST_FS1 to B's OST_FS1, and
// readers of their file systems and of the copy tasks the simulator ran.
#ifndef VELMORA_TESTS_COPY_FIXTURE_H
#define VELMORA_TESTS_COPY_FIXTURE_H

#include <string>
#include <vector>

#include "lsu/StorageServer.h"
#include "rest_fixture.h"

namespace copy_test {

class CopyTest : public rest_test::RestTest {
protected:
    void SetUp() override;

    // Access data of appliance A (or B) at its first management address.
    ServerRestInfo RestInfoOf(const std::string& appliance);
    // Adds a relation on `appliance` without the REST checks; returns its id.
    std::string AddRelation(const std::string& appliance, const std::string& localFs,
                            const std::string& remoteFs, int remoteDeviceId, int copyDirect);
    // A's relation OST_FS1 -> B's OST_FS1 for copies (copyDirect 0, B listed as device 2).
    std::string AddCopyRelation() { return AddRelation("A", "OST_FS1", "OST_FS1", 2, 0); }
    // A file of a file system of an appliance.
    std::string FsPath(const std::string& appliance, const std::string& fs, const std::string& path);
    void PutFile(const std::string& appliance, const std::string& fs, const std::string& path,
                 const std::string& bytes);
    // The tasks of an appliance as the simulator's state shows them, in start order.
    Json::Value Tasks(const std::string& appliance);
    // "METHOD path" of every non-login request, in order.
    std::vector<std::string> Calls();
    static bool Logged(const std::string& text);
    // Number of log lines holding `text`.
    static int LoggedCount(const std::string& text);
};

}  // namespace copy_test

#endif  // VELMORA_TESTS_COPY_FIXTURE_H
