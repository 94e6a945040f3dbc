#include "settings/settings_window.h"

#include "common/path_forms.h"
#include "common/shared_folder_path.h"
#include "settings/about_box.h"
#include "settings/resource_strings.h"
#include "settings/skin.h"

#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QTreeWidget>
#include <QUrl>

#include <string_view>

namespace kivo::settings {

namespace {

// Interface strings carry one byte per character.
QString ToInterfaceString(const std::string& bytes) {
    return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

QByteArray FromInterfaceString(const QString& text) {
    // Each character gives back one byte: its low eight bits.
    QByteArray bytes;
    bytes.reserve(text.size());
    for (QChar c : text)
        bytes.push_back(static_cast<char>(c.unicode() & 0xFF));
    return bytes;
}

std::string_view View(const QByteArray& bytes) {
    return std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// 8-bit form -> the interface string of its UTF-8 form. Paths are never cut:
// a cut path names another folder (the server takes up to 2047 bytes and
// the program refuses longer ones before they get here).
QString ToServerPath(const QByteArray& eightBit) {
    return ToInterfaceString(common::ToCatalogForm(View(eightBit)));
}

// The interface string of a UTF-8 path -> 8-bit form.
QByteArray ToDisplayPath(const QString& serverPath) {
    const std::string eightBit = common::ToFileSystemForm(View(FromInterfaceString(serverPath)));
    return QByteArray(eightBit.data(), static_cast<qsizetype>(eightBit.size()));
}

struct ButtonLayout {
    SettingsWindow::ControlId id;
    int caption;
    QRect place;  // left, top, width, height
};

constexpr ButtonLayout kButtons[] = {
    {SettingsWindow::kIdOk, kIdsOk, QRect(630, 525, 90, 25)},
    {SettingsWindow::kIdAdd, kIdsAddSharedFolder, QRect(145, 525, 130, 25)},
    {SettingsWindow::kIdRemove, kIdsRemoveSharedFolder, QRect(300, 525, 130, 25)},
    {SettingsWindow::kIdForceUpdate, kIdsForceUpdate, QRect(528, 105, 130, 25)},
    {SettingsWindow::kIdAbout, kIdsAbout, QRect(620, 35, 70, 25)},
};

}  // namespace

SettingsWindow::SettingsWindow(std::unique_ptr<ConfigConnection> connection, Options options,
                               Desktop desktop, QWidget* parent)
    : QDialog(parent),
      connection_(std::move(connection)),
      options_(std::move(options)),
      desktop_(std::move(desktop)) {
    setObjectName(QStringLiteral("SettingsWindow"));
    setWindowTitle(QStringLiteral("Lumadesk Settings"));
    windowIcon_ = LoadIcon(130);
    setWindowIcon(windowIcon_);
    // A dialog with a caption, a system menu and a close box; no resizing.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                   Qt::WindowMinimizeButtonHint);

    if (options_.commandLine.contains(QLatin1String("-first")))
        AddSampleFolder();

    setFixedSize(750, 600);
    CreateControls();
    LoadFolderList(nullptr);
    FillIntervalList();
    setAcceptDrops(true);

    if (!desktop_.has3DLibrary || !desktop_.has3DLibrary())
        ShowMessage(ResourceString(kIdsNo3DLibrary), QMessageBox::Warning);
}

SettingsWindow::~SettingsWindow() = default;

ConfigConnection& SettingsWindow::Connection() {
    if (!connection_)
        throw ConfigError("Kivo Media Server could not be reached");
    return *connection_;
}

void SettingsWindow::ShowMessage(const QString& text, QMessageBox::Icon icon) {
    // Once the program is ending, nothing more is shown.
    if (quitRequested_ || !desktop_.showMessage)
        return;
    desktop_.showMessage(isVisible() ? this : nullptr, text, icon);
}

void SettingsWindow::ReportFailure(const std::exception& error) {
    ShowMessage(QString::fromUtf8(error.what()), QMessageBox::Warning);
}

bool SettingsWindow::WithRetry(const std::function<void()>& call) {
    if (quitRequested_)
        return false;
    for (int attempt = 1; attempt <= kRetryAttempts; ++attempt) {
        try {
            call();
            return true;
        } catch (const std::exception&) {
            if (attempt < kRetryAttempts && desktop_.wait)
                desktop_.wait(options_.retryPause);
        }
    }
    ShowMessage(ResourceString(kIdsConnectFailed), QMessageBox::Warning);
    RequestQuit();
    return false;
}

void SettingsWindow::RequestQuit() {
    quitRequested_ = true;
    // Ends the modal loop if it runs; before it runs, the caller sees
    // QuitRequested() and does not start it.
    QMetaObject::invokeMethod(this, &QDialog::reject, Qt::QueuedConnection);
}

std::optional<QByteArray> SettingsWindow::SharableFolder(const QString& systemPath) {
    const std::optional<std::string_view> problem =
        common::SharedFolderPathProblem(View(systemPath.toUtf8()));
    if (problem) {
        ShowMessage(FormatResourceString(kIdsCannotShare, systemPath) +
                        QString::fromUtf8(problem->data(), static_cast<qsizetype>(problem->size())),
                    QMessageBox::Warning);
        return std::nullopt;
    }
    return ExactEightBitForm(systemPath);
}

void SettingsWindow::ReportNotAdded(const QByteArray& eightBit) {
    // The server answers 0 both for a folder it shares already (itself or a
    // folder above it) and for one it refuses; the list it just sent tells
    // the two apart.
    const QString path = QString::fromLatin1(eightBit);
    bool shared = false;
    for (int i = 0; i < folderList_->topLevelItemCount() && !shared; ++i) {
        QString listed = folderList_->topLevelItem(i)->text(0);
        if (!listed.endsWith(QLatin1Char('/')))
            listed += QLatin1Char('/');
        shared = path == folderList_->topLevelItem(i)->text(0) || path.startsWith(listed);
    }
    ShowMessage(FormatResourceString(shared ? kIdsAlreadyShared : kIdsNotShared, path),
                QMessageBox::Warning);
}

void SettingsWindow::AddSampleFolder() {
    if (options_.programPath.isEmpty())
        return;  // no program path the 8-bit form can name
    QByteArray folder = options_.programPath;
    const qsizetype slash = folder.lastIndexOf('/');
    folder.truncate(slash < 0 ? 0 : slash);
    folder += "/Sample";
    if (!SharableFolder(QString::fromLatin1(folder)))
        return;
    const QString serverPath = ToServerPath(folder);
    // The identifier does not matter: a sample folder already shared is fine.
    WithRetry([&] { Connection().AddSharedFolder(serverPath); });
}

void SettingsWindow::CreateControls() {
    controlFont_ = SkinFont(14, 400);
    for (std::size_t i = 0; i < std::size(kButtons); ++i) {
        const ButtonLayout& layout = kButtons[i];
        auto* button = new QPushButton(ResourceString(layout.caption), this);
        button->setProperty("controlId", static_cast<int>(layout.id));
        button->setGeometry(layout.place);
        button->setFont(controlFont_);
        buttons_[i] = button;
    }
    // Enter closes the window unless another button has the focus.
    Button(kIdOk)->setDefault(true);
    connect(Button(kIdOk), &QPushButton::clicked, this, &QDialog::accept);
    connect(Button(kIdAdd), &QPushButton::clicked, this, &SettingsWindow::BrowseAndAdd);
    connect(Button(kIdRemove), &QPushButton::clicked, this, &SettingsWindow::RemoveSelectedFolder);
    connect(Button(kIdForceUpdate), &QPushButton::clicked, this, &SettingsWindow::ForceUpdate);
    connect(Button(kIdAbout), &QPushButton::clicked, this, &SettingsWindow::ShowAbout);

    background_ = LoadBitmap(136);

    folderIcon_ = LoadIcon(134);
    folderList_ = new QTreeWidget(this);
    folderList_->setProperty("controlId", static_cast<int>(kIdFolderList));
    folderList_->setGeometry(100, 160, 685 - 100, 500 - 160);
    folderList_->setHeaderHidden(true);
    folderList_->setRootIsDecorated(true);
    folderList_->setSelectionMode(QAbstractItemView::SingleSelection);
    folderList_->setIconSize(QSize(16, 16));
    folderList_->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    folderList_->installEventFilter(this);

    intervalList_ = new QComboBox(this);
    intervalList_->setProperty("controlId", static_cast<int>(kIdInterval));
    // The resource's height includes the dropped list; the closed box keeps
    // its natural height.
    intervalList_->setGeometry(250, 105, 100, intervalList_->sizeHint().height());
    intervalList_->setMaxVisibleItems(5);
}

QPushButton* SettingsWindow::Button(ControlId id) const {
    for (QPushButton* button : buttons_) {
        if (button != nullptr && button->property("controlId").toInt() == id)
            return button;
    }
    return nullptr;
}

void SettingsWindow::LoadFolderList(QTreeWidgetItem* parent) {
    QString folders;
    if (!WithRetry([&] { folders = Connection().GetSharedFolders(); }))
        return;
    for (const QString& piece : folders.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        auto* item = new QTreeWidgetItem;
        item->setText(0, QString::fromLatin1(ToDisplayPath(piece)));
        item->setIcon(0, folderIcon_);
        if (parent != nullptr)
            parent->addChild(item);
        else
            folderList_->addTopLevelItem(item);
    }
    UpdateRemoveButton();
    folderList_->setFocus();
}

void SettingsWindow::UpdateRemoveButton() {
    Button(kIdRemove)->setEnabled(folderList_->topLevelItemCount() > 0);
}

int SettingsWindow::AddFolder(const QByteArray& path) {
    const int id = Connection().AddSharedFolder(ToServerPath(path));
    folderList_->clear();
    LoadFolderList(nullptr);
    return id;
}

void SettingsWindow::BrowseAndAdd() {
    if (!desktop_.chooseFolder)
        return;
    const std::optional<QString> chosen = desktop_.chooseFolder(this);
    if (!chosen || chosen->isEmpty())
        return;
    AddUsersFolder(*chosen);
}

bool SettingsWindow::AddUsersFolder(const QString& systemPath) {
    const std::optional<QByteArray> eightBit = SharableFolder(systemPath);
    if (!eightBit)
        return true;
    try {
        if (AddFolder(*eightBit) == 0)
            ReportNotAdded(*eightBit);
    } catch (const std::exception& error) {
        ReportFailure(error);
        return false;
    }
    return true;
}

void SettingsWindow::AddDroppedItems(const QStringList& systemPaths) {
    for (const QString& path : systemPaths) {
        if (!QFileInfo(path).isDir()) {
            ShowMessage(ResourceString(kIdsOnlyDirectories), QMessageBox::Warning);
            return;
        }
    }
    for (const QString& path : systemPaths) {
        // A folder that cannot be shared is named in a message of its own and
        // the others of the drop are still added; after a failed command the
        // rest of the drop would most likely fail the same way.
        if (!AddUsersFolder(path))
            return;
    }
}

void SettingsWindow::RemoveSelectedFolder() {
    QTreeWidgetItem* selected = folderList_->currentItem();
    if (folderList_->topLevelItemCount() == 0 || selected == nullptr || !selected->isSelected()) {
        folderList_->setFocus();
        return;
    }
    try {
        Connection().RemoveSharedFolder(ToServerPath(selected->text(0).toLatin1()));
    } catch (const std::exception& error) {
        // The folder stays listed: the server still shares it.
        ReportFailure(error);
        folderList_->setFocus();
        return;
    }
    delete selected;
    UpdateRemoveButton();
    folderList_->setFocus();
}

void SettingsWindow::ForceUpdate() {
    try {
        Connection().ForceUpdate();
    } catch (const std::exception& error) {
        ReportFailure(error);
    }
}

void SettingsWindow::FillIntervalList() {
    for (std::size_t i = 0; i < kIntervalSeconds.size(); ++i)
        intervalList_->addItem(ResourceString(kIdsOneHour + static_cast<int>(i)),
                               kIntervalSeconds[i]);
    int seconds = 0;
    try {
        seconds = Connection().GetScanInterval();
    } catch (const std::exception&) {
        // Without an answer no row is selected: there is nothing true to show.
    }
    int row = intervalList_->findData(seconds);
    if (row < 0 && seconds > 0) {
        // An interval set by kivo-config or the server's own default of two
        // hours is none of the five rows; it is shown as a row of its own so
        // the box never looks empty, and choosing it again restores it.
        intervalList_->addItem(IntervalText(seconds), seconds);
        row = intervalList_->count() - 1;
    }
    intervalList_->setCurrentIndex(row);
    connect(intervalList_, &QComboBox::currentIndexChanged, this,
            &SettingsWindow::OnIntervalSelected);
}

QString SettingsWindow::IntervalText(int seconds) {
    if (seconds % 3600 == 0)
        return FormatResourceString(seconds == 3600 ? kIdsOneHour : kIdsHours,
                                    QString::number(seconds / 3600));
    if (seconds % 60 == 0)
        return FormatResourceString(seconds == 60 ? kIdsOneMinute : kIdsMinutes,
                                    QString::number(seconds / 60));
    return FormatResourceString(kIdsSeconds, QString::number(seconds));
}

void SettingsWindow::OnIntervalSelected(int row) {
    if (row < 0 || row >= intervalList_->count())
        return;
    try {
        Connection().SetScanInterval(intervalList_->itemData(row).toInt());
    } catch (const std::exception& error) {
        ReportFailure(error);
    }
}

void SettingsWindow::ShowAbout() {
    AboutBox about(desktop_.has3DLibrary, this);
    about.exec();
}

void SettingsWindow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    if (isMinimized()) {
        p.fillRect(rect(), palette().window());
        const QRect iconRect(QPoint(0, 0), QSize(32, 32));
        windowIcon_.paint(&p, iconRect.translated(rect().center() - iconRect.center()));
        return;
    }
    if (background_.isNull())
        return;
    p.drawImage(rect(), background_, background_.rect());

    auto heading = [&](int x, int y, const QFont& font, const QString& text) {
        p.setFont(font);
        const QFontMetrics metrics(font);
        p.drawText(
            QRect(QPoint(x, y), QSize(metrics.horizontalAdvance(text) + 2, metrics.height())),
            Qt::AlignLeft | Qt::AlignTop, text);
    };
    p.setPen(palette().color(QPalette::WindowText));
    heading(95, 105, SkinFont(22, 700), ResourceString(kIdsUpdateInterval));
    p.setPen(QColor(kSettingsHeadingColour));
    heading(425, 40, SkinFont(24, 700), ResourceString(kIdsSettings));
}

void SettingsWindow::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && kLogoRect.contains(event->position().toPoint())) {
        ShowAbout();
        return;
    }
    QDialog::mousePressEvent(event);
}

void SettingsWindow::keyPressEvent(QKeyEvent* event) {
    // Enter is the OK command wherever the focus is, unless a button other
    // than OK has it (QDialog then clicks that button).
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        event->modifiers() == Qt::NoModifier) {
        for (QPushButton* button : buttons_) {
            if (button->hasFocus() && button != Button(kIdOk)) {
                button->click();
                return;
            }
        }
        accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

bool SettingsWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == folderList_ && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Delete || key == Qt::Key_Backspace) {
            RemoveSelectedFolder();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void SettingsWindow::dragEnterEvent(QDragEnterEvent* event) {
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void SettingsWindow::dropEvent(QDropEvent* event) {
    QStringList paths;
    for (const QUrl& url : event->mimeData()->urls())
        paths.push_back(url.isLocalFile() ? url.toLocalFile() : QString());
    event->acceptProposedAction();
    AddDroppedItems(paths);
}

}  // namespace kivo::settings
