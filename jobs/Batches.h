#pragma once

#include <string_view>

// Where a batch runs: single jobs on the UI thread let the window paint between lines.
enum class TJobThread { Ui, Worker };

// The header (entry 1), then entries 2..N with N read after the header and T read anew for
// every line and every status. Serial batches and cycles differ only in the header and in the
// mark of a sent line (":SEND" or ":Send"); a block that could not be queued, the header
// included, is reported as "NO" + i + ":" + T + "data error" and the next line is tried.
void SendComBatch(std::string_view header, std::string_view sentMark, TJobThread thread);

// The same to the parallel device D, opened for this batch alone, each line reported as "NO" +
// i + ":SEND" + T. The first I/O error ends the batch with D + " data error" and false; the
// device is released by then.
bool WriteLptBatch(std::string_view header, TJobThread thread);
