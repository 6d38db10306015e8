#pragma once
// The network scan dialog ("NetworkScan.ui"): where to look for devices and with which
// credentials. It reads the target text into addresses, checks the credentials of the two
// protocols, probes every address on every chosen protocol from a PDUScanner thread and hands the
// addresses that answered, each with its connection parameters, to its caller. It also hosts the
// scan presets (ScanPresetModel) in its picker.
//
//   const hlapi::Helper::Targets found = DNetworkScan::run(mainWindow, settings);
//   if (!found.empty()) deviceManager.startLoadInterfaces(found);
//
// Every box goes through UiPrompts. A dialog runs at most one scan and closes (result code 0)
// when its worker ends; cancelling waits for the worker, running the event loop meanwhile.
// Keys: Enter in any field scans, a focused button takes Enter itself, Escape cancels; while a
// scan runs the keyboard is on Cancel. Delete removes a preset from the picker where it cannot
// mean deleting text (d_network_scan_keys.cpp).
// GUI thread only; the worker's signals arrive queued.
#include <QDialog>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include "app/scan/pdu_scanner.h"
#include "app/scan/scan_preset_item.h"
#include "app/scan/scan_targets.h"
#include "hlapi/helper.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class ScanPresetModel;
class Settings;

class DNetworkScan : public QDialog {
    Q_OBJECT
public:
    static constexpr int HTTP_PORT_DEFAULT = 80;
    static const QString NO_IP_MESSAGE;
    static const QString INVALID_INPUT_MESSAGE;
    static const QString NO_WEBAPI_MESSAGE;
    static const QString NO_RC4_KEY_MESSAGE;
    static const QString INVALID_RC4_KEY_MESSAGE;
    static const QString NO_PROTOCOL;
    static const QString NO_CONNECTION_MESSAGE;
    static const QString PRESET_NAME_MESSAGE;
    static const QString PRESET_MODIFIED_MESSAGE;
    static const QString PRESET_DEFAULT_REMOVE_MESSAGE;
    static const QString HELP_TEXT;

    DNetworkScan(Settings& settings, QWidget* parent = nullptr);
    // Cancels a scan still running and waits for it.
    ~DNetworkScan() override;

    // Runs the dialog modally and gives its result: empty when nothing was found or the user
    // cancelled.
    static hlapi::Helper::Targets run(QWidget* parent, Settings& settings);

    // The targets map: address -> {dontUse, webapi_user, webapi_pass, webapi_port, ipapi_key}
    // (the parameters of the protocols used), the same for every address found; empty until a
    // scan completes.
    const hlapi::Helper::Targets& scan_result() const { return scan_result_; }

    // The default target text: the local /24 network of the interface that leads out
    // (192.168.5.17 gives "192.168.5.0/24"), or "127.0.0.1".
    static QString get_local_ip();
    // The source of the local address get_local_ip uses; tests set their own (an empty function
    // restores the operating system's). Nothing stands for no usable interface.
    using LocalAddressSource = std::function<std::optional<QString>()>;
    static void setLocalAddressSource(LocalAddressSource source);

    // The addresses of the target text; throws TargetError with the reason (see resolveIpTargets).
    static QStringList resolve_ip_targets(const QString& text) { return resolveIpTargets(text); }

    // Checks the five field texts (field object name -> text; by default the current fields) in
    // order, telling the user why when they fail: nothing then, else the credentials map.
    std::optional<ScanCredentials> validate_input(const ScanFields& fields);
    std::optional<ScanCredentials> validate_input();

    ScanPresetModel& presets() const { return *presets_; }
    PDUScanner* scan_thread() const { return scan_thread_; }
    // True while the picker shows a preset whose fields were changed (its name in italics).
    bool presetModified() const;

    // The five field texts, field object name -> text, in SCAN_FIELD_MAP order.
    ScanFields fieldTexts() const;

public slots:
    // The Scan button and Enter: validate and start the worker (nothing while one runs).
    void startScan();
    // The Cancel button, Escape and closing the window: cancel a running scan, wait for it,
    // then close. (Closing the window rejects through QDialog.)
    void reject() override;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool event(QEvent* event) override;
    // The preset picker's keys (d_network_scan_keys.cpp).
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    template <class T>
    T* widget(const char* name) const;
    void connectWidgets();
    void updateWidgets();
    void showHelp();

    // Keyboard and assistive technology (d_network_scan_keys.cpp).
    void setUpAccessibility();
    bool pickerKey(const QKeyEvent& key);
    bool presetListKey(const QKeyEvent& key);
    bool pickerNamesShownPreset() const;

    // Presets (the picker's flows).
    void openPresets();
    void noticeMissingStore();
    void fillFields(int row);
    void presetSelected(int row);
    void checkPresetModified();
    bool savePreset();
    void removePreset();
    // Removes a preset row (not "Default"), stores the rest and shows the picker's new current one.
    void removePresetRow(int row);
    // Removal from the open picker list: the row is chosen, then removed as by the button.
    void removeListedPreset(int row);
    void insertSeparator();
    bool storePresets();
    void setPickerItalic(bool italic);

    // Scanning.
    void checkDefaultCredentials();
    std::vector<ScanTarget> buildTargets(const QStringList& addresses,
                                         const ScanCredentials& credentials) const;
    int configuredTimeout() const;
    void showEstimate(size_t targets, int addresses, int n_connections, int timeout);
    void scanFinished();

    Settings& settings_;
    ScanPresetModel* presets_;
    QPointer<PDUScanner> scan_thread_;
    hlapi::Helper::Targets scan_result_;
    bool validating_ = false;  // the fields stay disabled while the boxes of validation run
    bool closing_ = false;     // cancelled: the worker's end closes the dialog
    bool presetRowAligned_ = false;

    QLineEdit* f_ip_;
    QLineEdit* f_user_;
    QLineEdit* f_password_;
    QLineEdit* f_http_port_;
    QLineEdit* f_rc4_;
    QComboBox* i_login_picker_;
    QPushButton* btn_preset_add_;
    QPushButton* btn_preset_remove_;
    QLabel* l_warning_;
    QProgressBar* i_progress_;
    QPushButton* b_scan_;
    QPushButton* b_cancel_;
    QPushButton* b_help_;
    QString warningText_;  // the default-credentials warning of the form
};
