#include "app/scan/d_network_scan.h"

#include <QComboBox>
#include <QHostAddress>
#include <QIntValidator>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSet>
#include <QTimer>
#include <QUdpSocket>
#include <QWhatsThis>

#include <cmath>

#include "app/common/settings.h"
#include "app/common/ui_loader.h"
#include "app/common/ui_prompts.h"
#include "app/common/window_layout.h"
#include "app/scan/factory_credentials.h"
#include "app/scan/scan_preset_model.h"
#include "app/scan/validators.h"
#include "hlapi/communication/connection_params.h"
#include "hlapi/log.h"

const QString DNetworkScan::NO_IP_MESSAGE = QStringLiteral("Please enter a valid IP address or subnet range");
const QString DNetworkScan::INVALID_INPUT_MESSAGE = QStringLiteral("Invalid input");
const QString DNetworkScan::NO_WEBAPI_MESSAGE = QStringLiteral(
    "You did not enter a valid WEBAPI username or password, do you want to continue anyway?\nSome features "
    "such "
    "as firmware updating,\nwriting settings and reading databus information will not work.");
const QString DNetworkScan::NO_RC4_KEY_MESSAGE = QStringLiteral(
    "You did not enter a valid IPAPI RC4 key, do you want to continue anyway?\nSome features such as "
    "firmware "
    "updating and reading/writing of various settings will not work.");
const QString DNetworkScan::INVALID_RC4_KEY_MESSAGE =
    QStringLiteral("The IPAPI RC4 key you entered is invalid. (16 characters required)");
const QString DNetworkScan::NO_PROTOCOL =
    QStringLiteral("Please enter credentials for at least one protocol.");
const QString DNetworkScan::NO_CONNECTION_MESSAGE = QStringLiteral(
    "Connection error\n\nKVST could not connect to the PDU. Check your network or PDU settings");
const QString DNetworkScan::HELP_TEXT = QStringLiteral(
    "KVST Discover menu\n\nFor a successful login it is recommended to login on a device using both IPAPI & "
    "WEBAPI credentials. Both protocols provide full functionality in KVST, but they can be used separately "
    "if "
    "desired.\n\nWEBAPI is the protocol that allows a connection to a device using the web protocol. These "
    "are "
    "the same credentials that are used to login in the web interface. Port 80 is default. Please look up "
    "the IP "
    "address of the device you want to access and enter user credentials. Note: depending on user "
    "permissions "
    "functions may or may not be available.\n\nIPAPI is the protocol that allows a connection to a device "
    "using "
    "the high level api. This protocol is required for updating the firmware for example. A IPAPI login "
    "requires a correct RC4 key. This key can be set or read in the web interface of the device. Make sure "
    "the "
    "API is enabled in the web interface. ");

namespace {

DNetworkScan::LocalAddressSource& localAddressSource() {
    static DNetworkScan::LocalAddressSource source;
    return source;
}

// The local address of the interface that leads out. "Connecting" a UDP socket sends nothing:
// it only makes the operating system choose the route.
std::optional<QString> systemLocalAddress() {
    QUdpSocket socket;
    socket.connectToHost(QHostAddress(QStringLiteral("10.255.255.255")), 1);
    std::optional<QString> local;
    if (socket.waitForConnected(1000) && socket.localAddress().protocol() == QAbstractSocket::IPv4Protocol &&
        !socket.localAddress().isNull() && socket.localAddress() != QHostAddress::AnyIPv4) {
        local = socket.localAddress().toString();
    }
    socket.close();
    return local;
}

QString fieldText(const ScanFields& fields, const char* name) {
    for (const auto& [field, text] : fields) {
        if (field == QLatin1String(name)) return text;
    }
    return {};
}

}  // namespace

DNetworkScan::DNetworkScan(Settings& settings, QWidget* parent)
    : QDialog(parent), settings_(settings), presets_(new ScanPresetModel(&settings, this)) {
    setWindowFlag(Qt::WindowContextHelpButtonHint, true);
    UiLoader::loadFormInto(QStringLiteral("NetworkScan.ui"), this);
    f_ip_ = widget<QLineEdit>("f_ip");
    f_user_ = widget<QLineEdit>("f_user");
    f_password_ = widget<QLineEdit>("f_password");
    f_http_port_ = widget<QLineEdit>("f_http_port");
    f_rc4_ = widget<QLineEdit>("f_rc4");
    i_login_picker_ = widget<QComboBox>("i_login_picker");
    btn_preset_add_ = widget<QPushButton>("btn_preset_add");
    btn_preset_remove_ = widget<QPushButton>("btn_preset_remove");
    l_warning_ = widget<QLabel>("l_warning");
    i_progress_ = widget<QProgressBar>("i_progress");
    b_scan_ = widget<QPushButton>("b_scan");
    b_cancel_ = widget<QPushButton>("b_cancel");
    b_help_ = widget<QPushButton>("b_help");
    warningText_ = l_warning_->text();

    f_ip_->setValidator(new IPAddressValidator(f_ip_));
    f_user_->setValidator(new UsernameValidator(f_user_));
    f_rc4_->setValidator(new RC4Validator(f_rc4_));
    f_http_port_->setValidator(new QIntValidator(0, 65535, f_http_port_));
    alignFormLabelColumns(this);
    fitMinimumHeight(this);

    openPresets();
    setUpAccessibility();
    connectWidgets();
    updateWidgets();
}

DNetworkScan::~DNetworkScan() {
    if (scan_thread_ != nullptr) {
        disconnect(scan_thread_, nullptr, this, nullptr);
        delete scan_thread_.data();  // cancels and waits
    }
}

hlapi::Helper::Targets DNetworkScan::run(QWidget* parent, Settings& settings) {
    DNetworkScan dialog(settings, parent);
    dialog.exec();
    return dialog.scan_result();
}

QString DNetworkScan::get_local_ip() {
    const LocalAddressSource& source = localAddressSource();
    const std::optional<QString> local = source ? source() : systemLocalAddress();
    const QHostAddress address(local.value_or(QString()));
    if (!local || address.protocol() != QAbstractSocket::IPv4Protocol) return QStringLiteral("127.0.0.1");
    const QStringList octets = address.toString().split(QLatin1Char('.'));
    return QStringList(octets.mid(0, 3)).join(QLatin1Char('.')) + QStringLiteral(".0/24");
}

void DNetworkScan::setLocalAddressSource(LocalAddressSource source) {
    localAddressSource() = std::move(source);
}

template <class T>
T* DNetworkScan::widget(const char* name) const {
    return UiLoader::child<T>(this, QString::fromLatin1(name));
}

void DNetworkScan::connectWidgets() {
    connect(b_scan_, &QPushButton::clicked, this, &DNetworkScan::startScan);
    connect(b_cancel_, &QPushButton::clicked, this, &DNetworkScan::reject);
    connect(b_help_, &QPushButton::clicked, this, &DNetworkScan::showHelp);
    connect(f_password_, &QLineEdit::textChanged, this, &DNetworkScan::checkDefaultCredentials);
    connect(f_rc4_, &QLineEdit::textChanged, this, &DNetworkScan::checkDefaultCredentials);
    for (QLineEdit* field : {f_ip_, f_user_, f_password_, f_http_port_, f_rc4_})
        connect(field, &QLineEdit::textChanged, this, &DNetworkScan::checkPresetModified);
    connect(i_login_picker_, QOverload<int>::of(&QComboBox::activated), this, &DNetworkScan::presetSelected);
    connect(btn_preset_add_, &QPushButton::clicked, this, &DNetworkScan::savePreset);
    connect(btn_preset_remove_, &QPushButton::clicked, this, &DNetworkScan::removePreset);
}

// Every enabled state follows from whether a scan runs.
void DNetworkScan::updateWidgets() {
    const bool idle = scan_thread_ == nullptr && !validating_;
    for (QWidget* w :
         std::initializer_list<QWidget*>{f_ip_, f_user_, f_password_, f_rc4_, f_http_port_, b_scan_,
                                         i_login_picker_, btn_preset_add_, btn_preset_remove_})
        w->setEnabled(idle);
}

void DNetworkScan::showHelp() {
    UiPrompts::popup(this, HELP_TEXT);
}

// The title bar's what's-this button tells every window that the mode starts.
bool DNetworkScan::event(QEvent* event) {
    if (event->type() == QEvent::EnterWhatsThisMode) {
        QWhatsThis::leaveWhatsThisMode();
        QTimer::singleShot(0, this, &DNetworkScan::showHelp);
        return true;
    }
    return QDialog::event(event);
}

void DNetworkScan::keyPressEvent(QKeyEvent* event) {
    const bool enter = event->key() == Qt::Key_Enter || event->key() == Qt::Key_Return;
    if (enter && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        startScan();
        return;
    }
    QDialog::keyPressEvent(event);
}

// The preset picker starts where the fields of the group boxes below start. Known only once the
// boxes have their geometry, which they have when the dialog is first shown.
void DNetworkScan::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (presetRowAligned_) return;
    presetRowAligned_ = true;
    auto* caption = widget<QLabel>("l_preset_caption");
    const int offset = f_ip_->mapTo(this, QPoint()).x() - i_login_picker_->mapTo(this, QPoint()).x();
    if (offset > 0) caption->setMinimumWidth(caption->width() + offset);
}

ScanFields DNetworkScan::fieldTexts() const {
    ScanFields fields;
    for (const auto& [field, key] : SCAN_FIELD_MAP()) {
        Q_UNUSED(key);
        fields.emplace_back(field, UiLoader::child<QLineEdit>(this, field)->text());
    }
    return fields;
}

std::optional<ScanCredentials> DNetworkScan::validate_input() {
    return validate_input(fieldTexts());
}

std::optional<ScanCredentials> DNetworkScan::validate_input(const ScanFields& fields) {
    const QString targets = fieldText(fields, "f_ip");
    try {
        resolve_ip_targets(targets);
    } catch (const TargetError& reason) {
        UiPrompts::popup(this, NO_IP_MESSAGE + QLatin1Char(' ') + QString::fromStdString(reason.what()));
        return std::nullopt;
    }
    if (targets.trimmed().isEmpty()) {
        UiPrompts::popup(this, NO_IP_MESSAGE);
        return std::nullopt;
    }
    bool isNumber = false;
    const int port = fieldText(fields, "f_http_port").trimmed().toInt(&isNumber);
    if (!isNumber || port < 1 || port > 65535) {
        UiPrompts::popup(this, INVALID_INPUT_MESSAGE);
        return std::nullopt;
    }
    ScanCredentials credentials;
    const QString user = fieldText(fields, "f_user");
    const QString password = fieldText(fields, "f_password");
    if (user.isEmpty() || password.isEmpty()) {
        if (!UiPrompts::confirm(this, NO_WEBAPI_MESSAGE)) return std::nullopt;
    } else {
        using P = hlapi::ConnectionParams;
        credentials.emplace_back(ScanProtocol::WEBAPI, hlapi::Value{{P::WEBAPI_USER, user.toStdString()},
                                                                    {P::WEBAPI_PASS, password.toStdString()},
                                                                    {P::WEBAPI_PORT, port}});
    }
    QString key = fieldText(fields, "f_rc4");
    if (key.isEmpty()) {
        if (!UiPrompts::confirm(this, NO_RC4_KEY_MESSAGE)) return std::nullopt;
    } else {
        int position = 0;
        if (RC4Validator().validate(key, position) != QValidator::Acceptable) {
            UiPrompts::popup(this, INVALID_RC4_KEY_MESSAGE);
            return std::nullopt;
        }
        credentials.emplace_back(ScanProtocol::IPAPI,
                                 hlapi::Value{{hlapi::ConnectionParams::IPAPI_KEY, key.toStdString()}});
    }
    if (credentials.empty()) {
        UiPrompts::popup(this, NO_PROTOCOL);
        return std::nullopt;
    }
    return credentials;
}

void DNetworkScan::startScan() {
    if (scan_thread_ != nullptr) return;  // one scan per dialog
    if (presetModified() && UiPrompts::confirm(this, PRESET_MODIFIED_MESSAGE, QStringLiteral("Save")) &&
        !savePreset())
        return;
    // Disabling the fields moves the keyboard focus on; a failed validation gives it back.
    const QPointer<QWidget> focused = focusWidget();
    validating_ = true;
    updateWidgets();
    const ScanFields fields = fieldTexts();
    const std::optional<ScanCredentials> credentials = validate_input(fields);
    validating_ = false;
    if (!credentials) {
        updateWidgets();
        if (focused != nullptr) focused->setFocus(Qt::OtherFocusReason);
        return;
    }
    const QString text = fieldText(fields, "f_ip");
    const QStringList addresses = resolve_ip_targets(text);
    std::vector<ScanTarget> targets = buildTargets(addresses, *credentials);
    const int n_connections = scanConnections(openFileLimit());
    const int timeout = configuredTimeout();
    hlapi::logger().info(QStringLiteral("Scan starting on %1 with %2 connections with a timeout of %3 s.")
                             .arg(text)
                             .arg(n_connections)
                             .arg(timeout)
                             .toStdString());
    i_progress_->setMaximum(static_cast<int>(targets.size()));
    i_progress_->reset();
    i_progress_->show();  // the estimate below fits the minimum height to both
    showEstimate(targets.size(), static_cast<int>(addresses.size()), n_connections, timeout);

    scan_thread_ = new PDUScanner(std::move(targets), *credentials, n_connections, timeout, this);
    connect(scan_thread_, &PDUScanner::connection_done, this, [this] {
        const int done = std::max(i_progress_->value(), i_progress_->minimum());
        i_progress_->setValue(done + 1);
    });
    connect(scan_thread_, &QThread::finished, this, &DNetworkScan::scanFinished);
    updateWidgets();
    // What the keyboard can still do is stop the scan.
    b_cancel_->setFocus(Qt::OtherFocusReason);
    scan_thread_->start();
}

std::vector<ScanTarget> DNetworkScan::buildTargets(const QStringList& addresses,
                                                   const ScanCredentials& credentials) const {
    std::vector<ScanTarget> targets;
    targets.reserve(static_cast<size_t>(addresses.size()) * credentials.size());
    for (const auto& [protocol, params] : credentials) {
        for (const QString& address : addresses) targets.push_back({protocol, address, params});
    }
    return targets;
}

int DNetworkScan::configuredTimeout() const {
    try {
        const hlapi::Value value = settings_.getConfig("ipapi_timeout");
        // A time-out of no time would end every probe before it starts.
        if (value.is_number_integer() && value.get<long long>() > 0)
            return static_cast<int>(std::min<long long>(value.get<long long>(), 1000000));
    } catch (const std::exception&) {
    }
    return 5;
}

void DNetworkScan::showEstimate(size_t targets, int addresses, int n_connections, int timeout) {
    const auto estimate = static_cast<long long>(std::floor(double(targets) / n_connections * timeout));
    l_warning_->setText(
        QStringLiteral("Worst case scan time is ~%1 s. for %2 addresses with a timeout of %3 s. "
                       "Values can be adjusted in settings tab.")
            .arg(estimate)
            .arg(addresses)
            .arg(timeout));
    l_warning_->show();
    fitMinimumHeight(this);
}

void DNetworkScan::reject() {
    if (scan_thread_ == nullptr) {
        QDialog::reject();
        return;
    }
    if (closing_) return;
    // The worker's end closes the dialog (scanFinished).
    closing_ = true;
    i_progress_->setRange(0, 1);
    i_progress_->setValue(0);
    i_progress_->setFormat(QStringLiteral("Stopping threads %v/%m"));
    scan_thread_->cancel_scan();
}

void DNetworkScan::scanFinished() {
    PDUScanner* scanner = scan_thread_;
    scanner->wait();  // finished is sent just before the thread ends
    if (!closing_ && scanner->outcome() == PDUScanner::Outcome::Completed) {
        if (scanner->results().empty()) UiPrompts::popup(this, NO_CONNECTION_MESSAGE);
        const char* dontUse = hlapi::ConnectionParams::DONT_USE;
        hlapi::Value params = hlapi::Value::object();
        params[dontUse] = hlapi::Value::array();
        for (ScanProtocol protocol : {ScanProtocol::IPAPI, ScanProtocol::WEBAPI}) {
            bool used = false;
            for (const auto& [p, unused] : scanner->credentials()) used = used || p == protocol;
            if (!used) params[dontUse].push_back(scanProtocolName(protocol).toStdString());
        }
        for (const auto& [protocol, protocolParams] : scanner->credentials()) params.update(protocolParams);
        QSet<QString> seen;
        for (const ScanHit& hit : scanner->results()) {
            if (seen.contains(hit.address)) continue;
            seen.insert(hit.address);
            scan_result_.emplace_back(hit.address.toStdString(), params);
        }
    }
    done(0);
}

void DNetworkScan::checkDefaultCredentials() {
    if (FactoryCredentials::isFactoryPassword(f_password_->text()) ||
        FactoryCredentials::isFactoryKey(f_rc4_->text())) {
        l_warning_->setText(warningText_);
        l_warning_->show();
    } else {
        l_warning_->hide();
    }
    fitMinimumHeight(this);
}
