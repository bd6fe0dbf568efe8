/*
 * Receives device notifications through the wave message queue and routes playback messages to the
 * output component and capture messages to the input component. Each component's pointer may be
 * null, or be cleared by Forget, and messages for a missing component are dropped.
 */
#include "KRCallbackRouter.h"

#include <QDebug>
#include <exception>

#include "KRAudio.h"

TKRCallbackRouter::TKRCallbackRouter(TKRAudio* AudioIn, TKRAudio* AudioOut, QObject* Parent)
    : TWaveMessageQueue(Parent), FAudioIn(AudioIn), FAudioOut(AudioOut) {
  if (FAudioIn)
    FAudioIn->SetWindowHandle(this);
  if (FAudioOut)
    FAudioOut->SetWindowHandle(this);
}

TKRCallbackRouter::~TKRCallbackRouter() {
  // Only components that still point at this router are closed here, and later detached.
  for (TKRAudio* audio : {FAudioIn, FAudioOut})
    if (audio && audio->GetWindowHandle() == this)
      audio->Close();
  // A closed playback device has posted its last notifications; they free its blocks.
  DeliverPending();
  for (TKRAudio* audio : {FAudioIn, FAudioOut})
    if (audio && audio->GetWindowHandle() == this)
      audio->SetWindowHandle(nullptr);
}

// When one pointer is passed as both input and output, both are cleared.
void TKRCallbackRouter::Forget(const TKRAudio* Audio) {
  if (FAudioIn == Audio)
    FAudioIn = nullptr;
  if (FAudioOut == Audio)
    FAudioOut = nullptr;
}

void TKRCallbackRouter::Dispatch(TWaveMsg Msg, TWaveHdr* Hdr) {
  // Both pointers are read once, before any handler runs.
  TKRAudio* in = FAudioIn;
  TKRAudio* out = FAudioOut;
  // An exception may not cross the event loop; it ends this one notification only.
  try {
    switch (Msg) {
      case TWaveMsg::WOM_OPEN:
        if (out)
          out->DoWaveOutOpen();
        break;
      case TWaveMsg::WOM_CLOSE:
        if (out)
          out->DoWaveOutClose();
        break;
      case TWaveMsg::WOM_DONE:
        if (out)
          out->DoWaveOutDone(Hdr);
        break;
      case TWaveMsg::WIM_OPEN:
        if (in)
          in->DoWaveInOpen();
        break;
      case TWaveMsg::WIM_CLOSE:
        if (in)
          in->DoWaveInClose();
        break;
      case TWaveMsg::WIM_DATA:
        if (in)
          in->DoWaveInBufferFull(Hdr);
        break;
    }
  } catch (...) {
    const QString Text = CurrentExceptionText();
    if (OnException)
      OnException(Text);
    else
      qWarning("Audio notification handler failed: %s", qPrintable(Text));
  }
}
