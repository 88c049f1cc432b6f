// The receipt step of a plan on the command line: the bytes drawn by the virtual printer's
// engine and compared with the golden picture as its --expect does.
#include <unistd.h>

#include <QImage>
#include <QString>
#include <cstdio>
#include <cstdlib>

#include "Engine.h"
#include "Golden.h"
#include "IoError.h"
#include "Options.h"
#include "PlanCommand.h"
#include "Receipt.h"
#include "UniqueFd.h"

TReceiptVerdict CheckReceipt(std::string_view sent, const std::string& golden, double tolerance) {
  QImage picture;
  if (!picture.load(QString::fromStdString(golden), "PNG"))
    return {false, "cannot read " + golden + " as a PNG picture"};
  // The engine decodes a file: the bytes go to an unnamed one of their own.
  char name[] = "/tmp/vp-plan-receipt-XXXXXX";
  const TUniqueFd fd(::mkstemp(name));
  if (!fd) return {false, "cannot keep the bytes to draw them"};
  ::unlink(name);
  for (std::size_t done = 0; done < sent.size();) {
    const ssize_t n = ::write(fd.Get(), sent.data() + done, sent.size() - done);
    if (n <= 0) return {false, "cannot keep the bytes to draw them"};
    done += static_cast<std::size_t>(n);
  }
  const TOptions options;
  TReceiptCollector receipt(options.unsupported);
  TPrinterStates states;
  try {
    DecodeFile("/proc/self/fd/" + std::to_string(fd.Get()), options.Decoder(), receipt, states);
  } catch (const TIoError& e) {
    return {false, e.what()};
  }
  const QImage drawn = DrawReceipt(receipt.items, options.Decoder().paperDots);
  const TComparison c = CompareReceipts(drawn, picture, tolerance);
  char text[160];
  std::snprintf(text, sizeof text,
                "%.3f%% of the pixels of the worst band differ (tolerance %g%%), %.3f%% of the "
                "whole",
                c.worstBandPercent, tolerance, c.differingPercent);
  return {c.regions.empty(), text};
}
