#pragma once

#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QApplication>
#include <QTest>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LptWriter.h"
#include "PrintLoops.h"
#include "TestSupport.h"
#include "Unit1.h"

using namespace std::chrono_literals;

// The real window, shown and active on the offscreen platform, with a pty for the serial side
// and a temp folder for the parallel side. Message boxes are recorded instead of shown.
// Holds the serial port's open of `port` on its thread until Release() or its end, as a slow
// adapter would.
struct TOpenHold {
  explicit TOpenHold(std::string port) {
    TForm1::BeforeOpen = [this, port = std::move(port)](const std::string& opening) {
      if (opening != port) return;
      ++held;
      std::unique_lock lock(mutex);
      released.wait(lock, [&] { return release; });
    };
  }
  ~TOpenHold() {
    Release();
    TForm1::BeforeOpen = nullptr;
  }
  TOpenHold(const TOpenHold&) = delete;
  TOpenHold& operator=(const TOpenHold&) = delete;
  void Release() {
    {
      std::lock_guard lock(mutex);
      release = true;
    }
    released.notify_all();
  }
  std::atomic<int> held{0};  // opens held so far

 private:
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
};

class FormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedShowError_ = TForm1::ShowError;
    TForm1::ShowError = [this](QWidget*, const QString& message) { errors.push_back(message); };

    form = std::make_unique<TForm1>();
    form->show();
    form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    ASSERT_TRUE(WaitForOpen());          // COM1, tried at start
    form->Memo1->setPlainText("abc\n");  // T = abc CR LF
  }

  void TearDown() override {
    form.reset();
    TForm1::ShowError = savedShowError_;
  }

  // The serial chooser on the pty, set in one change (typing it would open every prefix).
  void UsePty() {
    form->ComboBox1->setEditText(QString::fromStdString(pty.Link()));
    ASSERT_TRUE(WaitForOpen());
    ASSERT_EQ(Status(), pty.Link() + " 9600,n,8,1 is open");
  }
  // Until the serial port's close and open, which run off the window's thread, have shown
  // their outcome.
  bool WaitForOpen() {
    return QTest::qWaitFor([&] { return !form->Opening(); }, 30'000);
  }
  // The parallel chooser on a file in the temp folder; returns its path.
  std::string UseFile(const std::string& name = "out.bin") {
    const std::string path = dir_ / name;
    form->ComboBox3->setEditText(QString::fromStdString(path));
    return path;
  }

  QAbstractButton* Button(const char* name) {
    auto* button = form->findChild<QAbstractButton*>(name);
    EXPECT_NE(button, nullptr) << name;
    return button;
  }
  // A click, and for a single job's button the wait until that job ended and showed its status.
  void Click(const char* name) {
    QTest::mouseClick(Button(name), Qt::LeftButton);
    WaitForJobs();
  }
  // Until no single job runs, nor what runs behind one (a drawer watch, an ask): while a job
  // runs, its button reads "Cancel".
  bool WaitForJobs(std::chrono::milliseconds limit = 60s) {
    const bool ended =
        QTest::qWaitFor([&] { return !JobRunning(); }, static_cast<int>(limit.count()));
    EXPECT_TRUE(ended) << "a single job did not end";
    return ended;
  }
  // A job without a button (the printer's state, asked from its indicator) disables all of its
  // port's job buttons instead.
  bool JobRunning() {
    if (form->JobsBusy()) return true;
    for (const QAbstractButton* button : form->findChildren<QAbstractButton*>()) {
      if (button->text() == "Cancel" || button->testAttribute(Qt::WA_ForceDisabled)) return true;
    }
    return false;
  }

  std::string Status() const { return form->Label1->text().toStdString(); }
  // The status line as it stands once pending refreshes from workers were shown.
  bool StatusBecomes(const std::string& text, std::chrono::milliseconds limit = 10s) {
    return QTest::qWaitFor([&] { return Status() == text; }, static_cast<int>(limit.count()));
  }

  // Nothing more arrives at the master for a while.
  std::string Extra() { return pty.Read(1, 300ms); }

  TTestPty pty;  // outlives the form, which holds its slave open
  TTempDir dir_;
  std::unique_ptr<TForm1> form;
  std::vector<QString> errors;

 private:
  std::function<void(QWidget*, const QString&)> savedShowError_;
};
