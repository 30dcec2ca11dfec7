// kvquoteserver: the stand-in market-data server on the session bus.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

#include "components/dbus.h"
#include "quoteserver/quoteserver.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("kvquoteserver"));
  QCommandLineParser cli;
  cli.setApplicationDescription(QStringLiteral("Serves moving FX quotes over DDE (topics IDN and System)."));
  cli.addHelpOption();
  QCommandLineOption service(QStringLiteral("service"), QStringLiteral("DDE service name."), QStringLiteral("name"),
                             QStringLiteral("REUTER"));
  QCommandLineOption interval(QStringLiteral("interval"), QStringLiteral("Milliseconds between rate updates (0 = none)."),
                              QStringLiteral("ms"), QStringLiteral("500"));
  QCommandLineOption warmup(QStringLiteral("warmup"), QStringLiteral("Milliseconds a new instrument answers #N/A."),
                            QStringLiteral("ms"), QStringLiteral("0"));
  QCommandLineOption refuse(QStringLiteral("refuse"), QStringLiteral("Refuse connections for the first N seconds."),
                            QStringLiteral("seconds"), QStringLiteral("0"));
  QCommandLineOption dropAfter(QStringLiteral("drop-after"),
                               QStringLiteral("Drop every conversation after N seconds."), QStringLiteral("seconds"),
                               QStringLiteral("0"));
  QCommandLineOption silent(QStringLiteral("silent"), QStringLiteral("Answer nothing (requests time out)."));
  cli.addOptions({service, interval, warmup, refuse, dropAfter, silent});
  cli.process(app);

  kv::tools::QuoteServer server(cli.value(service));
  // A value that does not parse as a number reads as 0, and a warmup of 0 or less makes every
  // instrument answer at once instead of "#N/A".
  server.setWarmup(cli.value(warmup).toInt());
  server.setSilent(cli.isSet(silent));
  // Refusing starts counting now, before the service is claimed, so e.g. `--refuse 5` turns away
  // connections made in the first five seconds after this line.
  if (cli.value(refuse).toInt() > 0) server.refuseFor(cli.value(refuse).toInt());
  if (!server.start()) {
    std::fprintf(stderr, "kvquoteserver: cannot claim the DDE service %s on the session bus\n",
                 qPrintable(cli.value(service)));
    return 1;
  }
  // The timer starts only once the service is claimed, so no rate moves before then; 0 or a
  // negative value leaves the rates still.
  server.setUpdateInterval(cli.value(interval).toInt());
  kv::com::quitWhenBusGone(server.connection(), &server);
  if (const int s = cli.value(dropAfter).toInt(); s > 0) {
    // This fires once, e.g. 3 s becomes 3000 ms; the server is the context object, so the lambda
    // never runs after it is gone.
    QTimer::singleShot(s * 1000, &server, [&server] { server.dropAll(); });
  }
  return app.exec();
}
