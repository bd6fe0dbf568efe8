/*
 * Writes a man page and a bash completion script from the same TProgramText that feeds --help.
 * Both skip options flagged HiddenFromHelp, and both spell names through Dashed. ManPage escapes
 * every piece of text through Roff. BashCompletion sorts option names by whether they take a value
 * named "file", some other value, or none.
 */
#include "KRCommandLineDocs.h"

#include <QStringList>

namespace KRCommandLineDocs {

namespace {

bool Hidden(const QCommandLineOption& Option) {
  return Option.flags().testFlag(QCommandLineOption::HiddenFromHelp);
}

// Text as roff sees it: a backslash printed as such, a line never starting a request.
QString Roff(const QString& Text) {
  // Backslashes are escaped first; otherwise the backslashes added for '-' would be doubled. '-'
  // becomes "\-" so man prints a real hyphen-minus. Lines starting with '.' or '\'' would be read
  // as requests, and the zero-width "\&" in front stops that.
  QString Out = Text;
  Out.replace(u'\\', QStringLiteral("\\e"));
  Out.replace(u'-', QStringLiteral("\\-"));
  QStringList Lines = Out.split(u'\n');
  for (QString& Line : Lines)
    if (Line.startsWith(u'.') || Line.startsWith(u'\''))
      Line.prepend(QStringLiteral("\\&"));
  return Lines.join(u'\n');
}

QString Dashed(const QString& Name) {
  // For example, "v" gives "-v" and "version" gives "--version".
  return (Name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + Name;
}

}  // namespace

QString ManPage(const TProgramText& Text) {
  // Empty lines are dropped, so the first non-empty line is the NAME summary and each later line
  // is its own DESCRIPTION paragraph; an empty description leaves the summary empty.
  const QStringList Paragraphs = Text.Description.split(u'\n', Qt::SkipEmptyParts);
  QString Page;
  // .TH takes the upper-cased name, section 1, an empty date, the program and version as source,
  // and the manual's title.
  Page += QStringLiteral(".TH %1 1 \"\" \"%2 %3\" \"User Commands\"\n")
              .arg(Text.Program.toUpper(), Text.Program, Text.Version);
  Page += QStringLiteral(".SH NAME\n%1 \\- %2\n").arg(Text.Program, Roff(Paragraphs.value(0)));
  Page += QStringLiteral(".SH SYNOPSIS\n.B %1\n[\\fIoptions\\fR]\n").arg(Text.Program);
  if (Paragraphs.size() > 1) {
    Page += QStringLiteral(".SH DESCRIPTION\n");
    for (qsizetype I = 1; I < Paragraphs.size(); ++I) {
      // .PP separates paragraphs, so none precedes the first.
      if (I > 1)
        Page += QStringLiteral(".PP\n");
      Page += Roff(Paragraphs[I]) + u'\n';
    }
  }
  Page += QStringLiteral(".SH OPTIONS\n");
  for (const QCommandLineOption& Option : Text.Options) {
    if (Hidden(Option))
      continue;
    QStringList Names;
    for (const QString& Name : Option.names())
      Names += QStringLiteral("\\fB%1\\fR").arg(Roff(Dashed(Name)));
    QString Head = Names.join(QStringLiteral(", "));
    if (!Option.valueName().isEmpty())
      Head += QStringLiteral(" \\fI%1\\fR").arg(Roff(Option.valueName()));
    // .TP makes a tagged paragraph: the names and value name form the tag, and the description is
    // indented below it.
    Page += QStringLiteral(".TP\n%1\n%2\n").arg(Head, Roff(Option.description()));
  }
  return Page;
}

QString BashCompletion(const TProgramText& Text) {
  QStringList All;
  QStringList FileValues;
  QStringList OtherValues;
  for (const QCommandLineOption& Option : Text.Options) {
    if (Hidden(Option))
      continue;
    for (const QString& Name : Option.names()) {
      All += Dashed(Name);
      // Only the exact value name "file" gets file-name completion. Any other value name stops
      // completion while its value is typed.
      if (Option.valueName() == QLatin1String("file"))
        FileValues += Dashed(Name);
      else if (!Option.valueName().isEmpty())
        OtherValues += Dashed(Name);
    }
  }
  const QString Function = QStringLiteral("_kavrel_") + Text.Program;
  QString Script;
  Script +=
      QStringLiteral("# bash completion for %1, written from its option table\n").arg(Text.Program);
  Script += Function + QStringLiteral("()\n{\n");
  Script += QStringLiteral("    local cur prev words cword split\n");
  // With -s, _init_completion splits "--opt=value" into prev and cur and sets split; "$split &&
  // return" below then keeps an unhandled "=" option from being offered option names.
  Script += QStringLiteral("    _init_completion -s || return\n");
  Script += QStringLiteral("    case $prev in\n");
  if (!FileValues.isEmpty())
    Script +=
        QStringLiteral("        %1)\n            _filedir\n            return\n            ;;\n")
            .arg(FileValues.join(u'|'));
  if (!OtherValues.isEmpty())
    Script += QStringLiteral("        %1)\n            return\n            ;;\n")
                  .arg(OtherValues.join(u'|'));
  Script += QStringLiteral("    esac\n");
  Script += QStringLiteral("    $split && return\n");
  // In every other case, each visible option name is offered as a word that matches the current
  // prefix.
  Script += QStringLiteral("    COMPREPLY=($(compgen -W '%1' -- \"$cur\"))\n").arg(All.join(u' '));
  Script += QStringLiteral("} &&\n    complete -F %1 %2\n").arg(Function, Text.Program);
  return Script;
}

}  // namespace KRCommandLineDocs
