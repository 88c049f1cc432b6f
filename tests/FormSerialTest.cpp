#include <QTimer>
#include <string>

#include "FormFixture.h"

namespace {

TEST_F(FormTest, ACloseRequestEndsASerialBatchWaitingForASlowPrinter) {
  UsePty();
  // Nobody reads: the batch fills the queue and waits for room, the window painting.
  const int n = 200000;
  form->SpinEdit1->setValue(n);
  bool clickReturned = false;
  bool visibleAfterClose = false;
  bool rescued = false;
  QTimer::singleShot(0, form.get(), [&] {
    if (clickReturned) return;
    form->close();
    visibleAfterClose = form->isVisible();
  });
  // Should the close not end the wait, the job is freed here instead of hanging the test.
  QTimer::singleShot(60000, form.get(), [&] {
    if (clickReturned) return;
    rescued = true;
    form->Comm1.Close();
  });
  Click("BitBtn5");
  clickReturned = true;

  EXPECT_FALSE(rescued);
  EXPECT_TRUE(visibleAfterClose);  // the close waited for the job
  // The lines not queued were reported failed; then the window closed.
  EXPECT_EQ(Status(), "NO" + std::to_string(n) + ":abc\r\ndata error");
  EXPECT_FALSE(form->isVisible());
  EXPECT_FALSE(form->SendsCancelled());
}

}  // namespace
