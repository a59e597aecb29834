#include "events/ServerEventCalls.h"

namespace {

// Set during the plug-in's load, before any thread runs; only read afterwards.
ServerEventCalls& Calls()
{
    static ServerEventCalls calls;
    return calls;
}

}  // namespace

const ServerEventCalls& GetServerEventCalls()
{
    return Calls();
}

void SetServerEventCalls(const ServerEventCalls& calls)
{
    Calls() = calls;
}
