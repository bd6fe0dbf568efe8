// Receives every device notification of a program on the main loop and hands each to the
// capture or the playback audio component, each device's in the order it posted them.
#pragma once

#include "KRTypes.h"
#include "wave/KRWaveQueue.h"

class TKRAudio;

class TKRCallbackRouter : public TWaveMessageQueue {
 public:
  // Makes itself the notification target of both components; either may be null.
  TKRCallbackRouter(TKRAudio* AudioIn, TKRAudio* AudioOut, QObject* Parent = nullptr);
  // Closes both components first: their devices may not outlive the router they post to.
  ~TKRCallbackRouter() override;
  // A component that goes away first says so.
  void Forget(const TKRAudio* Audio);

  // A handler that failed on one notification; unassigned, it goes to the debug log.
  TExceptionEvent OnException;

 protected:
  void Dispatch(TWaveMsg Msg, TWaveHdr* Hdr) override;

 private:
  TKRAudio* FAudioIn;
  TKRAudio* FAudioOut;
};
