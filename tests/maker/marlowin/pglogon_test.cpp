// Log-on to a deal database on the server: the dialog's server fields, a schema
// older than the program, wrong passwords and unknown databases.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>

#include "ado/connection.h"
#include "database/pgschema.h"
#include "marlowin/pellago.h"
#include "pgserver.h"
#include "testenv.h"

using namespace kv::marlowin;

// Needs no server: only the dialog's fields and the string it builds are checked.
TEST(PgLogonTest, TheDialogBuildsTheServerConnectionFromItsFields) {
  LogonDialog d;
  d.setConnectionString(QStringLiteral("Provider=PostgreSQL;Host=db.example;Port=6543;Database=deals;Password=\"s;cret\""));
  // Setting a PostgreSQL string selects the provider at index 1 and fills the server fields.
  EXPECT_EQ(d.findChild<QComboBox*>(QStringLiteral("cboProvider"))->currentIndex(), 1);
  EXPECT_EQ(d.findChild<QLineEdit*>(QStringLiteral("txtHost"))->text(), QStringLiteral("db.example"));
  EXPECT_EQ(d.findChild<QLineEdit*>(QStringLiteral("txtPassword"))->echoMode(), QLineEdit::Password);
  // A database name holding ';' and "Host=" must come back as one value, leaving Host unchanged,
  // so the built string keeps it as a single item.
  d.findChild<QLineEdit*>(QStringLiteral("txtDatabase"))->setText(QStringLiteral("deals; Host=elsewhere"));
  const kv::ado::ConnectionString cs = kv::ado::ConnectionString::parse(d.connectionString());
  EXPECT_EQ(cs.value(QStringLiteral("Database")), QStringLiteral("deals; Host=elsewhere"));
  EXPECT_EQ(cs.value(QStringLiteral("Host")), QStringLiteral("db.example"));
  EXPECT_EQ(cs.value(QStringLiteral("Port")), QStringLiteral("6543"));
  // The quoted password comes back without its quotes.
  EXPECT_EQ(cs.value(QStringLiteral("Password")), QStringLiteral("s;cret"));
  d.setUserName(QStringLiteral("alice"));
  d.resize(560, 330);
  d.show();
  d.grab().save(kvtest::screenshotPath(QStringLiteral("logon_server")));
  // The server's fields line up with the user's and the password's.
  const auto left = [&](const char* name) { return d.findChild<QLineEdit*>(QLatin1String(name))->mapTo(&d, QPoint(0, 0)).x(); };
  for (const char* field : {"txtHost", "txtPort", "txtDatabase", "txtPassword"}) EXPECT_EQ(left(field), left("txtUser")) << field;
  // Switching to SQLite hides the server fields, and the string comes back as it was set.
  d.setConnectionString(QStringLiteral("Provider=SQLite;Data Source=/tmp/x.db"));
  EXPECT_EQ(d.connectionString(), QStringLiteral("Provider=SQLite;Data Source=/tmp/x.db"));
  EXPECT_FALSE(d.findChild<QLineEdit*>(QStringLiteral("txtHost"))->isVisibleTo(&d));
}

TEST(PgLogonTest, AnOlderSchemaIsNamedAndTheUpgradeLetsTheUserIn) {
  KV_REQUIRE_PG();
  kvtest::PgDatabase db;
  const QString dealer = db.role(QStringLiteral("kvlog"), {}, {});
  kv::ado::Connection admin;
  admin.open(db.connectionString());
  // Upgrading only as far as version 1 applies that single step, leaving the schema older than the
  // program requires.
  EXPECT_EQ(kv::db::upgradeServerSchema(admin, 1), QList<int>{1});
  // The role is made a dealer and a staff member, so the old schema is the only reason the logon
  // can be refused.
  admin.execute(QStringLiteral("GRANT korvane_dealer TO \"%1\"").arg(dealer));
  admin.execute(QStringLiteral("INSERT INTO Roles VALUES (1, 'Dealer')"));
  admin.execute(QStringLiteral("INSERT INTO Staff (StaffID, ShortName, FullName, UserName, RoleID) VALUES ('X1', 'X', 'X', ?, 1)"),
                {kv::Value(dealer)});

  LogonResult r = tryLogon(db.connectionString(dealer));
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.message.contains(QStringLiteral("schema version 1"))) << r.message.toStdString();
  // The message names both the found and the required schema version.
  EXPECT_TRUE(r.message.contains(QStringLiteral("version %1").arg(kv::db::requiredServerSchemaVersion()))) << r.message.toStdString();

  const QList<int> applied = kv::db::upgradeServerSchema(admin);
  EXPECT_FALSE(applied.isEmpty());
  EXPECT_EQ(kv::db::serverSchemaVersion(admin), kv::db::requiredServerSchemaVersion());
  // Once the schema is current, a further upgrade applies nothing.
  EXPECT_TRUE(kv::db::upgradeServerSchema(admin).isEmpty());  // up to date: nothing to do
  r = tryLogon(db.connectionString(dealer));
  EXPECT_TRUE(r.ok) << r.message.toStdString();
  EXPECT_EQ(r.userName, dealer);
}

TEST(PgLogonTest, WrongPasswordsAndUnknownDatabasesAreRefusedWithoutWritingAnything) {
  KV_REQUIRE_PG();
  kvtest::PgDatabase db;
  const QString dealer = db.role(QStringLiteral("kvpwl"), QStringLiteral("kv_password_login"), QStringLiteral("Tr0ub4dor"));
  kv::ado::Connection admin;
  admin.open(db.connectionString());
  kv::db::upgradeServerSchema(admin);
  // What the database holds: its relations and every table's rows, digested, a line
  // each. A log-on writes through a session of its own, and the server's statistics
  // come late and per session, so the check reads the tables themselves.
  const auto contents = [&] {
    QStringList held, tables;
    // The third column is the schema-qualified name quoted with %I, ready to use in FROM.
    for (auto rs = admin.execute(QStringLiteral("SELECT n.nspname || '.' || c.relname, c.relkind::text, "
                                                "format('%I.%I', n.nspname, c.relname) FROM pg_class c "
                                                "JOIN pg_namespace n ON n.oid = c.relnamespace "
                                                "WHERE n.nspname NOT IN ('pg_catalog', 'information_schema', 'pg_toast') ORDER BY 1"));
         !rs->eof(); rs->moveNext()) {
      held << rs->value(0).toString() + QLatin1Char(' ') + rs->value(1).toString();
      // Only relkind 'r' (ordinary tables) have their rows read.
      if (rs->value(1).toString() == QLatin1String("r")) tables << rs->value(2).toString();
    }
    for (const QString& table : tables)
      held << table + QStringLiteral(": ") +
                  admin.execute(QStringLiteral("SELECT count(*) || ' rows, ' || md5(coalesce(string_agg(r::text, E'\\n' ORDER BY r::text), '')) "
                                               "FROM %1 r").arg(table))
                      ->value(0)
                      .toString();
    return held;
  };
  const QStringList before = contents();
  ASSERT_TRUE(before.contains(QStringLiteral("public.staff r"))) << "no deal database schema";
  // The first string has a wrong password; the second has the right password but names a database
  // that does not exist.
  for (const QString& cs : {db.connectionString(dealer) + QStringLiteral(";Password=wrong-pass-99"),
                            kvtest::pgConnectionString(QStringLiteral("nodb_424242"), dealer) + QStringLiteral(";Password=Tr0ub4dor")}) {
    const LogonResult r = tryLogon(cs);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.message.contains(QStringLiteral("password authentication failed")) || r.message.contains(QStringLiteral("nodb_424242")))
        << r.message.toStdString();
    // Neither message may repeat the password that was given.
    EXPECT_FALSE(r.message.contains(QStringLiteral("wrong-pass"))) << r.message.toStdString();
    EXPECT_FALSE(r.message.contains(QStringLiteral("Tr0ub4dor"))) << r.message.toStdString();
  }
  const QStringList after = contents();
  QStringList changed;
  // Lines new in after and lines missing from before are both collected, so any added, dropped or
  // changed relation or row shows up.
  for (const QString& line : after)
    if (!before.contains(line)) changed << QStringLiteral("now: ") + line;
  for (const QString& line : before)
    if (!after.contains(line)) changed << QStringLiteral("was: ") + line;
  EXPECT_TRUE(changed.isEmpty()) << changed.join(QLatin1Char('\n')).toStdString();
}
