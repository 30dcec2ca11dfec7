#pragma once
// The deal ticket: a small modal read-only window that shows one deal of the
// tables Tickets or Archive as a ticket, with a header common to every deal and one
// of five bodies by deal kind (Spot, Outright, Swap, Deposit, FRA), and a
// conversation pane that can be shown or cut off.
//
// The window also measures text for the profit-and-loss views (TextWidth), which
// needs no window at all.

#include <QDialog>
#include <QHash>
#include <QLabel>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>

#include "ado/recordset.h"
#include "automation/value.h"
#include "kv_analysis_windows_export.h"

class QGroupBox;
class QPlainTextEdit;
class QPushButton;

namespace kv::analysis {

// A label of the ticket: caption, OLE back and fore colours.
class KV_ANALYSIS_WINDOWS_EXPORT TicketLabel : public QLabel {
  Q_OBJECT
 public:
  explicit TicketLabel(QWidget* parent = nullptr);
  QString caption() const { return text(); }
  void setCaption(const QString& text);
  std::uint32_t backColor() const { return back_; }
  void setBackColor(std::uint32_t ole);
  std::uint32_t foreColor() const { return fore_; }
  void setForeColor(std::uint32_t ole);
  // Static labels size themselves to their text.
  void setAutoSize(bool on) { autoSize_ = on; }
  // Place and size of the design.
  void setDesignRect(const QRect& r) { design_ = r; setGeometry(r); }
  QRect designRect() const { return design_; }

 private:
  void applyColours();
  std::uint32_t back_ = 0x8000000F;
  std::uint32_t fore_ = 0x80000012;
  bool autoSize_ = false;
  QRect design_;
};

class KV_ANALYSIS_WINDOWS_EXPORT frmTicket : public QDialog {
  Q_OBJECT

 public:
  explicit frmTicket(QWidget* parent = nullptr);
  ~frmTicket() override;

  // Looks the deal up (Tickets first, then Archive) by TCID, ticket number, status
  // and the calendar day of ConfTime; fills the ticket, restores its place and pane
  // below "<appName>\Details Window\Ticket Window" and shows it modally over owner.
  // Returns when the ticket closes, or at once after "Ticket not Found!" or an error
  // message.
  void Activate(const QString& TCID, const kv::Value& ConfTime, std::int16_t Status, std::int32_t TicketNum,
                QWidget* owner, const QString& appName);

  // The lookup: the deal's record from Tickets, else from Archive (fromArchive set),
  // else null. Every value is bound; nothing of them becomes SQL text.
  static kv::ado::RecordsetPtr LookUp(const QString& TCID, const kv::Value& ConfTime, std::int16_t Status,
                                      std::int32_t TicketNum, bool* fromArchive);

  // Fills header and body from a deal record (what Activate does after the lookup).
  void FillFromRecord(kv::ado::RecordsetPtr record, bool fromArchive);

  // Width of a text in twips in the ticket's font; creates no window.
  static double TextWidth(const QString& text);

  // --- state, for the owner and for tests
  TicketLabel* label(const QString& name) const;  // "Label27", "lblValDate(2)" ...
  QString conversation() const { return conversation_; }
  bool ShowConversation() const { return showConversation_; }
  bool FromArchive() const { return fromArchive_; }
  QString AppName() const { return appName_; }
  kv::ado::RecordsetPtr DealRecord() const { return dealRecord_; }
  QPushButton* conversationButton() const { return btnConversation_; }
  QPlainTextEdit* conversationBox() const { return txtConversation_; }
  QGroupBox* detailFrame() const { return frame2_; }
  // The settings key of an application's tickets.
  static QString settingsKey(const QString& appName);

  // Message boxes of Activate ("Ticket not Found!", error descriptions); tests
  // replace them. An empty function restores the message box.
  using MessageBox = std::function<void(const QString& text)>;
  static void setMessageBox(MessageBox box);

 protected:
  void done(int result) override;
  void keyReleaseEvent(QKeyEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void buildControls();
  void Load();
  void LoadTicketSettings();
  void SaveTicketSettings();
  void applyConversationState();
  void toggleConversation();

  void FillTicketHeader();
  void FillSpotBody(bool outright);
  void FillSwapBody();
  void FillDepositBody();
  void FillFraBody();

  // Helpers of the fill procedures, which skip failing statements.
  kv::Value field(const char* name) const;  // 3265 when the record lacks the column
  void valueDate(const char* column, const QString& labelName, bool nullOnly);
  void tenor(const char* column, int words);
  void amount(const char* column, const QString& labelName);
  void amountBack(const QString& labelName);
  void amountFore(const QString& labelName, std::uint32_t colour);
  void rate(const char* column, const QString& labelName, bool percent);
  // A leg's amount: its column, its label and its colour when the deal type is the
  // first one and otherwise.
  struct AmountLeg {
    const char* column;
    const char* label;
    std::uint32_t foreFirst, foreOther;
  };
  // A direction word of a label: for the first deal type and otherwise.
  struct DirectionWord {
    const char* label;
    const char* first;
    const char* other;
  };
  // Amounts and direction words by DealType; without one the words read unknown.
  void direction(double firstType, std::initializer_list<AmountLeg> legs, std::initializer_list<DirectionWord> words,
                 const QString& unknown);
  // Premium or swap points in Label8: " (points) ", red when negative.
  void points(const char* column);
  void showLabel(const QString& name, bool on);
  void showLabels(std::initializer_list<const char*> names, bool on);
  void caption(const QString& name, const QString& text);
  void depositYearLength();
  void arrangeKindRow();

  kv::ado::RecordsetPtr dealRecord_;
  std::array<std::uint32_t, 9> statusColours_{};
  bool fromArchive_ = false;
  QString appName_;
  bool showConversation_ = false;
  bool loaded_ = false;
  bool settingsLoaded_ = false;
  bool unloaded_ = false;
  QString conversation_;

  QGroupBox* frame2_ = nullptr;
  QGroupBox* frame3_ = nullptr;
  QPushButton* btnConversation_ = nullptr;
  QPlainTextEdit* txtConversation_ = nullptr;
  QHash<QString, TicketLabel*> labels_;
};

}  // namespace kv::analysis
