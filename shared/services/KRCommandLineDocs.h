// A program's manual page and shell completion, written from the description and the option
// table its --help prints, so that neither can drift from the program.
#pragma once

#include <QCommandLineOption>
#include <QList>
#include <QString>

namespace KRCommandLineDocs {

struct TProgramText {
  QString Program;                    // "KavrelServer"
  QString Version;                    // "0.1.0"
  QString Description;                // first line: what it is; further lines: paragraphs
  QList<QCommandLineOption> Options;  // in --help order; hidden ones are left out
};

// roff for man(7): NAME, SYNOPSIS, DESCRIPTION and OPTIONS, section 1. More sections may follow
// it in the same file.
QString ManPage(const TProgramText& Text);

// A bash completion script: every option; file names after options whose value is a <file>.
QString BashCompletion(const TProgramText& Text);

}  // namespace KRCommandLineDocs
