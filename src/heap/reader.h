// Reading a heap without trusting it: where the state record of a header
// may lie, the chain of segment records and the one rule for a segment
// record (judge_segment), and the chunks of one segment, each address
// checked against a range this process knows it may read before anything
// is read there.  The walk, the statistics, the checker, the repair, the
// allocating paths' segment lookup, the threads' caches and the inspector
// tool all read a heap through these.
//
// The reader lives in the installed include/mavrek_inspect.h with the
// records it reads, so that the tool, built against the installed library,
// runs this very code; it needs nothing else of the heap, and the region's
// open includes it too.
#pragma once

#include "mavrek_inspect.h"
