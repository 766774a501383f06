#include "toolframe.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDebug>

namespace Halvoro {

namespace {
// What Qt's own debug stream writes for a value, without the separator it would add.
template <typename T> QString qtRendering(const T &value)
{
    QString rendered;
    QDebug(&rendered).nospace() << value;
    return rendered;
}

const char noBusText[] = "Cannot connect to the D-BUS session bus.\n"
                         "To start it, run:\n"
                         "\teval `dbus-launch --auto-syntax`\n";
} // namespace

Line::~Line()
{
    if (!m_writes)
        return;
    // nospace(): Qt 6 would otherwise chop the line's trailing space.
    if (m_channel == QtWarningMsg)
        qWarning().noquote().nospace() << m_text;
    else
        qDebug().noquote().nospace() << m_text;
}

Line &Line::item(const QString &rendered)
{
    m_text += rendered;
    m_text += QLatin1Char(' ');
    return *this;
}

Line &Line::operator<<(const char *text)
{
    return item(QString::fromUtf8(text));
}

Line &Line::operator<<(const QString &value)
{
    return item(QLatin1Char('"') + value + QLatin1Char('"'));
}

Line &Line::operator<<(bool value)
{
    return item(value ? QStringLiteral("true") : QStringLiteral("false"));
}

Line &Line::operator<<(QChar value)
{
    return item(qtRendering(value));
}

Line &Line::operator<<(const QStringList &values)
{
    QString rendered = QStringLiteral("(");
    for (qsizetype i = 0; i < values.size(); ++i) {
        if (i > 0)
            rendered += QStringLiteral(", ");
        rendered += QLatin1Char('"') + values.at(i) + QLatin1Char('"');
    }
    rendered += QLatin1Char(')');
    return item(rendered);
}

Line &Line::operator<<(const QVariant &value)
{
    return item(qtRendering(value));
}

Line debug()
{
    return Line(QtDebugMsg);
}

Line warning()
{
    return Line(QtWarningMsg);
}

void printfLine(const char *text)
{
    qDebug("%s", text);
}

bool sessionBusConnected()
{
    if (QDBusConnection::sessionBus().isConnected())
        return true;
    printfLine(noBusText);
    return false;
}

void reportBusError(const char *fixedText, const QDBusError &error)
{
    debug() << fixedText << int(error.type()) << ":" << error.message();
}

int usage(const char *synopsis)
{
    printfLine(QByteArray("Usage: ").append(synopsis).constData());
    return ExitUsage;
}

} // namespace Halvoro
