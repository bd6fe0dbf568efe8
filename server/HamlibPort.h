// The radio reached through the Hamlib library in this process: the model's own CAT commands
// on a serial port (or none, for the library's dummy radio), on a thread of its own so that a
// slow or silent radio never holds up the main loop.
#pragma once

#include <QList>
#include <QString>
#include <memory>

#include "CatPort.h"

// Whether this build has the library; without it the method is not offered.
bool HamlibAvailable();
// Why the method is missing, for the settings dialog and the command line.
QString HamlibMissingText();

struct THamlibModel {
  int Model = 0;  // Hamlib's model number
  QString Maker;
  QString Name;
  QString Version;
  QString Status;  // "Stable", "Beta", ...
};
// Every model the library knows, by maker, then name; empty without it.
QList<THamlibModel> HamlibModels();

// Model 0 is none chosen (the port then counts as not configured). Speed 0: the model's own.
// Without the library the port never opens, and says why.
std::unique_ptr<TCatPort> CreateHamlibPort(int Model, const QString& Device, int Speed);
