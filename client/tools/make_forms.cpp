// orlenda-make-forms: writes the three .ui forms of Orlenda from their dialog
// templates, which are given here in dialog units exactly as designed. The
// pixel geometry comes from DialogUnits (client/ui/dialog_units.h), measured
// on the dialog font. Run it after changing a template:
//   QT_QPA_PLATFORM=offscreen orlenda-make-forms client/ui/forms
// A test writes the forms again and compares them with the committed ones.
//
// The templates are the one place that knows the resource ids (IDD_102,
// IDC_1006, ID_32771, ...): each dialog, menu, command and control pairs its
// id with the object name that the forms and the code use (monitorDialog,
// ioMapEdit, exitAction, ...). Each control's comment in a form repeats it.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QString>
#include <QXmlStreamWriter>
#include <cstdio>
#include <vector>

#include "dialog_units.h"

namespace {

using orlenda::DialogUnits;

// The order is fixed by the classes table in WriteControl(), which is indexed by these values: a
// new kind needs its widget class at the same position there, and a case in the switch.
enum class Kind { Button, DefaultButton, Label, Edit, Picture, List, Group };

// Only labels and edits read this; kCenter centres a label horizontally and leaves it at the top,
// while kCenterBoth centres it in both directions.
enum Align { kLeft, kCenter, kCenterBoth, kRight };

// The rows in Templates() fill this by position, so moving or inserting a field shifts the meaning
// of every row. The last three fields may be left out.
struct Control {
  Kind kind;
  QString id;    // IDC_1006
  QString name;  // ioMapEdit
  QString text;
  // Position and size count from the top left corner of the client area, below any menu bar.
  int x, y, w, h;  // dialog units
  Align align = kLeft;
  bool disabled = false;
  // Written as visible=false; the dialog's code has to show the control when it is wanted.
  bool hidden = false;
};

// Becomes one action element of the form, and an entry in the menu bar if the template has one.
struct Command {
  QString id;    // ID_32771
  QString name;  // exitAction
  QString text;
  // The action starts disabled, and the program must enable it.
  bool grayed;
};

// One dialog and the one .ui file made from it. The fields are filled by position, as in Control.
struct Template {
  QString file;        // monitor_dialog.ui
  // Goes into the form's class element, from which uic names the generated class, so code that
  // includes the ui_ header depends on it.
  QString className;   // MonitorDialog (Ui::MonitorDialog)
  QString resource;    // IDD_102
  QString name;        // monitorDialog
  QString caption;
  // Excludes the menu bar, which the layout adds above this area.
  int w, h;            // dialog units of the client area
  // When empty, no QMenuBar is written and menuName goes unused.
  QString menu;        // IDR_129, or empty
  QString menuName;    // menuBar
  std::vector<Command> commands;
  std::vector<Control> controls;
};

QString U(const char* s) { return QString::fromUtf8(s); }

// Each control row reads kind, id, name, text, x, y, w, h, then optionally align, disabled and
// hidden. So "kLeft, true" at the end of stopButton starts it disabled, and "kLeft, false, true"
// at the end of terminalList starts it hidden. Ids are unique only within one template: IDC_1020
// is a lamp in the monitor and a label in the abnormal-ID list.
std::vector<Template> Templates() {
  std::vector<Template> t;

  // Dialog 102: the monitor. Labels without an id are IDC_STATIC_n in template order.
  // Lamps 1019-1023 show the state bits 1, 4, 2, 8 and 128.
  t.push_back({"monitor_dialog.ui", "MonitorDialog", "IDD_102", "monitorDialog", U("Acvite X サンプルプログラム"), 239, 140,
               "IDR_129", "menuBar",
               {{"ID_32771", "exitAction", U("終了(&X)"), false},
                {"ID_32772", "abnormalIdsAction", U("異常ID確認(&E)"), true},
                {"ID_32773", "versionAction", U("Active Xのバージョン番号(&V)"), false}},
               {
                   {Kind::Button, "IDC_1000", "startButton", U("通信開始"), 65, 110, 35, 20},
                   {Kind::Button, "IDC_1001", "stopButton", U("通信停止"), 125, 110, 35, 20, kLeft, true},
                   {Kind::Label, "IDC_STATIC_1", "ipAddressLabel", U("IPアドレス"), 5, 5, 30, 8},
                   {Kind::Edit, "IDC_1002", "octet1Edit", "", 10, 20, 20, 15, kCenter},
                   {Kind::Label, "IDC_STATIC_2", "dot1Label", ".", 30, 25, 8, 10, kCenter},
                   {Kind::Edit, "IDC_1003", "octet2Edit", "", 40, 20, 20, 15, kCenter},
                   {Kind::Edit, "IDC_1004", "octet3Edit", "", 70, 20, 20, 15, kCenter},
                   {Kind::Label, "IDC_STATIC_3", "dot2Label", ".", 60, 25, 8, 10, kCenter},
                   {Kind::Edit, "IDC_1005", "octet4Edit", "", 100, 20, 20, 15, kCenter},
                   {Kind::Label, "IDC_STATIC_4", "dot3Label", ".", 90, 25, 8, 10, kCenter},
                   {Kind::Label, "IDC_STATIC_5", "ioMapLabel", U("I/Oマップ"), 5, 45, 28, 8},
                   {Kind::Edit, "IDC_1006", "ioMapEdit", "", 10, 61, 65, 15, kCenter},
                   {Kind::Label, "IDC_STATIC_6", "timeoutLabel", U("タイムアウト時間"), 80, 45, 50, 8},
                   {Kind::Edit, "IDC_1007", "timeoutEdit", "", 85, 60, 25, 15, kRight},
                   {Kind::Label, "IDC_STATIC_7", "millisecondsLabel", U("ミリ秒"), 115, 65, 18, 8},
                   {Kind::Label, "IDC_STATIC_8", "inputAddressLabel", U("入力アドレス"), 145, 5, 38, 8},
                   {Kind::Edit, "IDC_1008", "inputAddressEdit", "", 150, 20, 20, 15, kCenter},
                   {Kind::Label, "IDC_STATIC_9", "fromLabel", U("から"), 175, 25, 14, 8},
                   {Kind::Edit, "IDC_1009", "pointCountEdit", "", 190, 20, 20, 15, kCenter},
                   {Kind::Label, "IDC_STATIC_10", "pointsLabel", U("点分を"), 215, 25, 20, 8},
                   {Kind::Label, "IDC_STATIC_11", "outputAddressLabel", U("出力アドレス"), 145, 45, 38, 8},
                   {Kind::Edit, "IDC_1010", "outputAddressEdit", "", 150, 60, 20, 15, kCenter},
                   {Kind::Label, "IDC_STATIC_12", "outputToLabel", U("に出力"), 175, 65, 21, 8},
                   {Kind::Label, "IDC_STATIC_13", "dgShortLabel", U("D-G短絡"), 5, 90, 27, 8},
                   {Kind::Label, "IDC_STATIC_14", "dpShortLabel", U("D-24V短絡"), 50, 90, 34, 8},
                   {Kind::Label, "IDC_STATIC_15", "lineBreakLabel", U("断線"), 105, 90, 15, 8},
                   {Kind::Label, "IDC_STATIC_16", "lowVoltageLabel", U("電圧降下"), 140, 90, 28, 8},
                   {Kind::Label, "IDC_STATIC_17", "allOnLabel", U("全点ON"), 185, 90, 24, 8},
                   {Kind::Picture, "IDC_1019", "dgShortLamp", "", 35, 90, 10, 10},
                   {Kind::Picture, "IDC_1020", "dpShortLamp", "", 85, 90, 10, 10},
                   {Kind::Picture, "IDC_1021", "lineBreakLamp", "", 120, 90, 10, 10},
                   {Kind::Picture, "IDC_1022", "lowVoltageLamp", "", 170, 90, 10, 10},
                   {Kind::Picture, "IDC_1023", "allOnLamp", "", 210, 90, 10, 10},
               }});

  // Dialog 132: the abnormal-ID list.
  t.push_back({"abnormal_id_dialog.ui", "AbnormalIdDialog", "IDD_132", "abnormalIdDialog", U("異常ID一覧"), 94, 160, "", "", {},
               {
                   {Kind::DefaultButton, "IDOK", "okButton", "OK", 20, 130, 50, 24},
                   {Kind::Label, "IDC_STATIC_1", "countCaptionLabel", U("異常ターミナル台数："), 5, 5, 62, 8},
                   {Kind::Label, "IDC_1020", "countLabel", "", 70, 5, 8, 8, kCenterBoth},
                   {Kind::Label, "IDC_STATIC_2", "unitLabel", U("台"), 80, 5, 8, 8},
                   {Kind::List, "IDC_1021", "terminalList", "", 5, 20, 80, 105, kLeft, false, true},
                   {Kind::Label, "IDC_1023", "noTerminalLabel", U("異常IDターミナルは、\nありません。"), 10, 60, 70, 20, kCenter},
               }});

  // Dialog 133: the version; an ideographic space stands between "X" and "の".
  t.push_back({"version_dialog.ui", "VersionDialog", "IDD_133", "versionDialog", U("Active X\u3000のバージョン番号"), 123, 60, "", "", {},
               {
                   {Kind::DefaultButton, "IDOK", "okButton", "OK", 35, 40, 50, 15},
                   {Kind::Group, "IDC_STATIC_1", "versionGroup", "", 5, 5, 115, 25},
                   {Kind::Label, "IDC_STATIC_2", "versionCaptionLabel", U("バージョン番号 ："), 10, 15, 51, 8},
                   {Kind::Label, "IDC_1022", "versionLabel", "", 65, 15, 50, 8, kCenterBoth},
               }});
  return t;
}

// Streams one template as a Qt Designer form. Write() lays down the dialog, its layout and its
// actions, and calls WriteControl() for each control; the property helpers at the end produce the
// typed value elements. The stream has no look-ahead, so each start element must be closed in the
// right order by its own end call.
class FormWriter {
 public:
  // Both arguments are kept by reference and must outlive the writer.
  FormWriter(QXmlStreamWriter& xml, const DialogUnits& units) : xml_(xml), units_(units) {}

  // The nesting is ui, dialog widget, layout, then one item for the menu bar and one for the
  // client area. The actions follow the layout as children of the dialog.
  void Write(const Template& t) {
    xml_.writeStartDocument();
    // Records the scale in the form itself, so a form made with other font metrics can be told
    // apart by its first lines.
    xml_.writeComment(QString(" Written by orlenda-make-forms from dialog %1 (%2 x %3 dialog units): "
                              "x px = x * %4 / 4, y px = y * %5 / 8, IPAPGothic 12 px. ")
                          .arg(t.resource)
                          .arg(t.w)
                          .arg(t.h)
                          .arg(units_.avgWidth)
                          .arg(units_.avgHeight));
    xml_.writeStartElement("ui");
    xml_.writeAttribute("version", "4.0");
    xml_.writeTextElement("class", t.className);
    xml_.writeStartElement("widget");
    xml_.writeAttribute("class", "QDialog");
    xml_.writeAttribute("name", t.name);
    StringProperty("windowTitle", t.caption);
    Font();

    xml_.writeStartElement("layout");
    xml_.writeAttribute("class", "QVBoxLayout");
    xml_.writeAttribute("name", "frameLayout");
    // Without spacing and margins the client area fills the dialog's whole width and starts
    // directly below the menu bar, which keeps the converted coordinates true.
    NumberProperty("spacing", 0);
    for (const char* m : {"leftMargin", "topMargin", "rightMargin", "bottomMargin"}) NumberProperty(m, 0);
    // The dialog takes the size its layout asks for and cannot be resized by the user; the
    // controls have absolute positions and would not follow.
    EnumProperty("sizeConstraint", "QLayout::SetFixedSize");
    if (!t.menu.isEmpty()) {
      xml_.writeComment(QString(" %1 (%2) ").arg(t.menuName, t.menu));
      xml_.writeStartElement("item");
      xml_.writeStartElement("widget");
      xml_.writeAttribute("class", "QMenuBar");
      xml_.writeAttribute("name", t.menuName);
      // These entries refer by name to the action elements written further down, so both loops
      // must use c.name.
      for (const Command& c : t.commands) {
        xml_.writeEmptyElement("addaction");
        xml_.writeAttribute("name", c.name);
      }
      xml_.writeEndElement();
      xml_.writeEndElement();
    }
    xml_.writeStartElement("item");
    xml_.writeStartElement("widget");
    xml_.writeAttribute("class", "QWidget");
    xml_.writeAttribute("name", "clientArea");
    // Equal minimum and maximum pin the area. The controls inside have no layout, so nothing else
    // would give it a size. For the monitor's 239 x 140 units, with a width of 7 and a height of
    // 13, this is 418 x 228 px.
    SizeProperty("minimumSize", units_.X(t.w), units_.Y(t.h));
    SizeProperty("maximumSize", units_.X(t.w), units_.Y(t.h));
    for (const Control& c : t.controls) WriteControl(c);
    xml_.writeEndElement();  // clientArea
    xml_.writeEndElement();  // item
    xml_.writeEndElement();  // layout

    // The actions belong to the dialog widget, so they must be written before its end element.
    for (const Command& c : t.commands) {
      xml_.writeComment(QString(" %1 (%2) ").arg(c.name, c.id));
      xml_.writeStartElement("action");
      xml_.writeAttribute("name", c.name);
      StringProperty("text", c.text);
      if (c.grayed) BoolProperty("enabled", false);
      xml_.writeEndElement();
    }
    xml_.writeEndElement();  // widget
    xml_.writeEmptyElement("resources");
    xml_.writeEmptyElement("connections");
    xml_.writeEndElement();  // ui
    xml_.writeEndDocument();
  }

 private:
  // Position and size are rounded separately. With units 7 and 13, ioMapEdit at 10,61 and 65x15
  // becomes 18,99 and 114x24 px; its right edge is then 132, where converting 75 units in one go
  // would give 131.
  void WriteControl(const Control& c) {
    // Indexed by Kind, in the order of its values. Both button kinds share QPushButton, and a
    // picture is a QLabel.
    static const char* const classes[] = {"QPushButton", "QPushButton", "QLabel", "QLineEdit",
                                          "QLabel",      "QListWidget", "QGroupBox"};
    // Keeps the template's own units beside the pixels, from which they cannot be recovered
    // exactly after rounding.
    xml_.writeComment(
        QString(" %1 (%2): %3,%4 %5x%6 dialog units ").arg(c.name, c.id).arg(c.x).arg(c.y).arg(c.w).arg(c.h));
    xml_.writeStartElement("widget");
    xml_.writeAttribute("class", classes[int(c.kind)]);
    xml_.writeAttribute("name", c.name);
    xml_.writeStartElement("property");
    xml_.writeAttribute("name", "geometry");
    xml_.writeStartElement("rect");
    xml_.writeTextElement("x", QString::number(units_.X(c.x)));
    xml_.writeTextElement("y", QString::number(units_.Y(c.y)));
    xml_.writeTextElement("width", QString::number(units_.X(c.w)));
    xml_.writeTextElement("height", QString::number(units_.Y(c.h)));
    xml_.writeEndElement();
    xml_.writeEndElement();
    // Written only where it differs from Qt's default, which is enabled and visible.
    if (c.disabled) BoolProperty("enabled", false);
    if (c.hidden) BoolProperty("visible", false);
    switch (c.kind) {
      case Kind::Button:
        StringProperty("text", c.text);
        // Push buttons in a QDialog are autoDefault unless told otherwise, and Enter in an edit
        // could then press one of them.
        BoolProperty("autoDefault", false);
        break;
      case Kind::DefaultButton:
        StringProperty("text", c.text);
        // Enter presses this button, which closes the dialog if its code connects the click to
        // accept().
        BoolProperty("default", true);
        break;
      case Kind::Label:
        StringProperty("text", c.text);
        SetProperty("alignment", Alignment(c.align));
        break;
      // Anything but kRight comes out centred, so an edit that leaves its alignment at kLeft would
      // not be left-aligned.
      case Kind::Edit:
        // A single-line edit keeps its line in the middle of its height.
        SetProperty("alignment", c.align == kRight ? "Qt::AlignRight|Qt::AlignVCenter" : "Qt::AlignCenter");
        break;
      // The text of a picture row is not written.
      case Kind::Picture:
        // An inset border around a centred picture, none at first.
        EnumProperty("frameShape", "QFrame::Panel");
        EnumProperty("frameShadow", "QFrame::Sunken");
        SetProperty("alignment", "Qt::AlignCenter");
        break;
      case Kind::List:
        EnumProperty("verticalScrollBarPolicy", "Qt::ScrollBarAsNeeded");
        // The list is for reading only, so its rows cannot be selected.
        EnumProperty("selectionMode", "QAbstractItemView::NoSelection");
        // Rows stay in the order in which they are added. Sorting by text would put terminal 10
        // before terminal 2.
        BoolProperty("sortingEnabled", false);
        break;
      case Kind::Group:
        StringProperty("title", c.text);
        break;
    }
    xml_.writeEndElement();
  }

  // For labels only; edits choose their alignment in WriteControl().
  static QString Alignment(Align a) {
    switch (a) {
      case kCenter: return "Qt::AlignHCenter|Qt::AlignTop";
      case kCenterBoth: return "Qt::AlignCenter";
      case kRight: return "Qt::AlignRight|Qt::AlignVCenter";
      // kLeft leaves the switch for the return below, which is also the result for a value outside
      // the enum.
      case kLeft: break;
    }
    return "Qt::AlignLeft|Qt::AlignTop";
  }

  // Gives the size in points, as the form's font element requires. AbnormalIdDialog sets
  // DialogFont(), which is sized in pixels, after setupUi() and so overrides this.
  void Font() {
    xml_.writeStartElement("property");
    xml_.writeAttribute("name", "font");
    xml_.writeStartElement("font");
    xml_.writeTextElement("family", "IPAPGothic");
    xml_.writeTextElement("pointsize", "9");
    xml_.writeEndElement();
    xml_.writeEndElement();
  }
  // <property name="NAME"><TYPE>VALUE</TYPE></property>
  void Property(const char* name, const char* type, const QString& value) {
    xml_.writeStartElement("property");
    xml_.writeAttribute("name", name);
    xml_.writeTextElement(type, value);
    xml_.writeEndElement();
  }
  // The element name tells uic how to read the value: "enum" takes a single enumerator, "set"
  // takes flags joined by "|", as the alignments are.
  void StringProperty(const char* name, const QString& value) { Property(name, "string", value); }
  void NumberProperty(const char* name, int value) { Property(name, "number", QString::number(value)); }
  void BoolProperty(const char* name, bool value) { Property(name, "bool", value ? "true" : "false"); }
  void EnumProperty(const char* name, const QString& value) { Property(name, "enum", value); }
  void SetProperty(const char* name, const QString& value) { Property(name, "set", value); }
  // A size holds two child elements instead of plain text, so it cannot go through Property().
  void SizeProperty(const char* name, int w, int h) {
    xml_.writeStartElement("property");
    xml_.writeAttribute("name", name);
    xml_.writeStartElement("size");
    xml_.writeTextElement("width", QString::number(w));
    xml_.writeTextElement("height", QString::number(h));
    xml_.writeEndElement();
    xml_.writeEndElement();
  }

  QXmlStreamWriter& xml_;
  const DialogUnits& units_;
};

}  // namespace

int main(int argc, char** argv) {
  // Font metrics need a running QGuiApplication, so this must come before MeasureDialogFont().
  QGuiApplication app(argc, argv);
  const QStringList args = app.arguments();
  // The program name counts as the first argument, so exactly one directory must be given.
  if (args.size() != 2) {
    std::fprintf(stderr, "usage: orlenda-make-forms OUTPUT_DIR\n");
    return 2;
  }
  const QDir out(args[1]);
  // Measured once, so that all forms share one scale.
  const DialogUnits units = orlenda::MeasureDialogFont();
  for (const Template& t : Templates()) {
    QFile file(out.filePath(t.file));
    // The directory is not created here, so it must exist. A failure ends the run at once and
    // leaves the forms already written in place.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
      std::fprintf(stderr, "orlenda-make-forms: cannot write %s\n", qPrintable(file.fileName()));
      return 1;
    }
    // Declared after the file, so the writer is destroyed first, and the file is closed at the end
    // of each round.
    QXmlStreamWriter xml(&file);
    // Line breaks and the one-space indent are part of the output; changing them alters every form
    // even if no template has changed.
    xml.setAutoFormatting(true);
    xml.setAutoFormattingIndent(1);
    FormWriter(xml, units).Write(t);
  }
  // Shows the measured units, so that a substituted font can be noticed by its different numbers.
  std::printf("dialog units: avgWidth=%d avgHeight=%d\n", units.avgWidth, units.avgHeight);
  return 0;
}
