#pragma once

#include <string>
#include <vector>

#include "Engine.h"
#include "Receipt.h"

// What was printed as a PDF: a page per cut, as wide as the paper and as long as what is on it,
// one PDF unit a dot; text stays text. The file's dates and ID are fixed, so the same receipt
// makes the same bytes.
struct TPdfPages {
  std::vector<std::vector<TRollItem>> pages;
  // Adds an item; a cut ends its page.
  void Add(TRollItem item);
  bool Empty() const { return pages.empty(); }
};

// False with a reason when the file cannot be written.
bool WritePdf(const std::string& path, const TPdfPages& pages, int paperDots, int dpi,
              std::string& error);

// --pdf FILE: every receipt the printer prints, the file written again after each job.
class TPdfWriter : public TListener {
 public:
  // Throws TIoError when the file cannot be created.
  TPdfWriter(std::string path, int paperDots, int dpi, TUnsupportedMode unsupported);
  ~TPdfWriter() override;
  TPdfWriter(const TPdfWriter&) = delete;
  TPdfWriter& operator=(const TPdfWriter&) = delete;

  void OnEvent(TEndpointKind from, const escpos::TEvent& event) override;
  void OnJob(TEndpointKind from, bool start) override;
  // Writes the file now; false (and a message on standard error) when it could not.
  bool Write();

  // Items kept in all, as a receipt keeps them; the rest is counted.
  static constexpr std::size_t kMaxItems = 50000;

 private:
  std::string path_;
  int paperDots_, dpi_;
  TUnsupportedMode unsupported_;
  TPdfPages pages_;
  std::size_t items_ = 0, dropped_ = 0;
  bool dirty_ = false;
};
