/*
 * Hands out the one process-wide seam record, made on first use.
 */
#include "base/TestSeams.h"

TestSeams& GetTestSeams()
{
    static TestSeams* seams = new TestSeams();
    return *seams;
}
