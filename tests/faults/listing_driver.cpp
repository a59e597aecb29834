// The folder listings of the plug-in, one per command, for the listing tests that run this
// program under the fault injector (a readdir or stat failing at a chosen call).
//
//   faults_listing_driver list DIR         prints "entry NAME" per entry, then "whole 1|0"
//   faults_listing_driver add DIR          adds one event with a payload to the spool DIR/;
//                                          prints "rc CODE taken N"
//   faults_listing_driver publish DIR N    prints "left shown|missing|not-stored" for event N
//   faults_listing_driver staged DIR       prints "staged N" per staged record of the spool DIR/
//   faults_listing_driver markers DIR      prints "marker NAME" per complete-set marker of DIR/
//                                          in the order they are taken, "refused NAME", "rc 0|1"
//   faults_listing_driver incomplete DIR   removes the unclosed sets of DIR/ older than a day;
//                                          prints "removed K"
//   faults_listing_driver only-nbrmms /proc  names itself "nbrmms" and prints "only 0|1" (whether
//                                          the auto-import service would start here)
//   faults_listing_driver service /proc    names itself "nbrmms", starts the auto-import service and
//                                          waits (at most a minute) for its first pass to ask the
//                                          test bed's NetBackup for its pools; prints "started 0|1",
//                                          then "pass 0|1" and "ended 0|1" (the service thread
//                                          ended on its own)
// Exit status 0 unless the usage is wrong (2).
#include <stdio.h>
#include <sys/prctl.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/FolderListing.h"
#include "events/EventSpool.h"
#include "replication/AutoImportThread.h"
#include "replication/ReplicatedEventFiles.h"

namespace {

int List(const std::string& dir)
{
    const bool whole = velmora::VisitFolder(dir, [](int, const struct dirent& entry) {
        printf("entry %s\n", entry.d_name);
        return velmora::Listing::Next;
    });
    printf("whole %d\n", whole ? 1 : 0);
    return 0;
}

int Add(const std::string& spool)
{
    const std::string payload = "payload of the added event";
    sts_event_v11_t event;
    memset(&event, 0, sizeof event);
    snprintf(event.op_name.op_name, sizeof event.op_name.op_name, "%s", "added");
    event.payload_length = payload.size();
    sts_evseqno_v11_t taken = 0;
    const int rc = event_spool::AddSpoolEvent(spool, &event, payload.data(), &taken);
    printf("rc %d taken %llu\n", rc, static_cast<unsigned long long>(taken));
    return 0;
}

int Publish(const std::string& spool, const char* number)
{
    const event_spool::LeftEvent left = event_spool::PublishLeftEvent(spool, strtoull(number, nullptr, 10));
    printf("left %s\n", left == event_spool::LeftEvent::Shown     ? "shown"
                        : left == event_spool::LeftEvent::Missing ? "missing"
                                                                  : "not-stored");
    return 0;
}

int Staged(const std::string& spool)
{
    for (sts_evseqno_v11_t n : event_spool::StagedEvents(spool)) {
        printf("staged %llu\n", static_cast<unsigned long long>(n));
    }
    return 0;
}

int Markers(const std::string& dir)
{
    std::vector<replication_event::Marker> markers;
    std::vector<std::string> refused;
    const bool listed =
        replication_event::ListMarkers(dir, replication_event::MarkerKind::Complete, &markers, &refused);
    for (const replication_event::Marker& marker : markers) {
        printf("marker %s\n", marker.name.c_str());
    }
    for (const std::string& name : refused) {
        printf("refused %s\n", name.c_str());
    }
    printf("rc %d\n", listed ? 0 : 1);
    return 0;
}

int Incomplete(const std::string& dir)
{
    const size_t removed = replication_event::RemoveIncompleteSets(dir, time(nullptr),
                                                                   replication_event::INCOMPLETE_SET_AGE_SECONDS);
    printf("removed %zu\n", removed);
    return 0;
}

int OnlyNbrmms()
{
    if (prctl(PR_SET_NAME, "nbrmms", 0, 0, 0) != 0) {
        return 2;
    }
    printf("only %d\n", AutoImportThread::IsOnlyNbrmmsProcess(nullptr) ? 1 : 0);
    return 0;
}

// The test bed's log of the NetBackup stand-ins' runs.
std::string CallsLog()
{
    const char* state = getenv("VELMORA_TESTBED_STATE");
    return std::string(state != nullptr ? state : "/run/velmora-testbed") + "/calls.log";
}

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int Service()
{
    if (prctl(PR_SET_NAME, "nbrmms", 0, 0, 0) != 0) {
        return 2;
    }
    const size_t from = ReadAll(CallsLog()).size();
    AutoImportThread* service = AutoImportThread::getInstance();
    printf("started %d\n", service->StartAutoImportService() ? 1 : 0);
    fflush(stdout);
    bool pass = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!pass && service->IsRunning() && std::chrono::steady_clock::now() < end) {
        const std::string calls = ReadAll(CallsLog());
        pass = calls.size() > from && calls.find("nbdevquery", from) != std::string::npos;
        if (!pass) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    const bool ended = !service->IsRunning();  // the thread ended on its own
    service->Stop();
    printf("pass %d\n", pass ? 1 : 0);
    printf("ended %d\n", ended ? 1 : 0);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: faults_listing_driver list|add|publish|staged|markers|incomplete|only-nbrmms|service DIR [N]\n");
        return 2;
    }
    const std::string command = argv[1];
    const std::string dir = std::string(argv[2]) + "/";
    if (command == "list") {
        return List(argv[2]);
    }
    if (command == "add") {
        return Add(dir);
    }
    if (command == "publish" && argc == 4) {
        return Publish(dir, argv[3]);
    }
    if (command == "staged") {
        return Staged(dir);
    }
    if (command == "markers") {
        return Markers(dir);
    }
    if (command == "incomplete") {
        return Incomplete(dir);
    }
    if (command == "only-nbrmms") {
        return OnlyNbrmms();
    }
    if (command == "service") {
        return Service();
    }
    fprintf(stderr, "faults_listing_driver: unknown command %s\n", command.c_str());
    return 2;
}
