// The demo's words in English and Russian. The page takes the first of the
// browser's languages it has (navigator.languages), or the one the user chose
// in its switch, kept in localStorage. Placeholders are {name}.

export const LANGUAGES = { en: 'English', ru: 'Русский' };

const en = {
  title: 'Orvex Data Signed — demo',
  language: 'Language',
  checking: 'Checking for the extension…',
  working: 'Working…',
  cancel: 'Cancel',
  setupClient: 'Client',
  setupExtension: 'Extension',
  setupHost: 'Signing program',
  notFound: 'not found',
  found: 'found',
  hostOk: 'answers',
  hostMissing: 'not installed',
  hostForbidden: 'does not accept the extension',
  hostExited: 'does not start',
  extensionFound: 'Extension {version} found. Pick a provider and list its containers.',
  willAsk: ' The extension will ask you once whether this site may use your keys.',
  extensionMissingText: 'The Orvex Data Signed extension is not installed or is not enabled for this page.',

  keysLegend: '1. Key container',
  provider: 'Provider',
  list: 'List containers',
  container: 'Container',
  nContainers: '{count} container(s)',
  noContainersShort: 'no containers',
  notesEmpty: 'Installed but without containers: {names}.',
  notesMissing: 'Not installed here: {names}.',
  lookingUp: 'Looking for key containers',
  readingContainers: 'Reading the containers',
  readingCertificate: 'Reading the certificate',
  noContainers: 'The provider has no containers.',
  listFirst: 'List the provider\'s containers.',
  containersFound: '{count} container(s) found. Its certificate is shown below; open it with its PIN to sign.',
  containerChosen: 'Container chosen.',
  noCertificateThere: ' It has no certificate there.',

  certLegend: '2. Its certificate (no PIN needed)',
  takenFrom: 'Taken from',
  fromContainer: 'the key container',
  fromStore: 'the personal store "MY"',
  showCertificate: 'Show certificate',
  subject: 'Subject',
  issuer: 'Issuer',
  validFrom: 'Valid from',
  validUntil: 'Valid until',
  certificateRead: 'Certificate read.',

  pinLegend: '3. Open it with the PIN',
  pin: 'PIN',
  open: 'Open',
  close: 'Close',
  askPin: 'Type the PIN in the extension\'s own window instead (this page never sees it)',
  opening: 'Opening the container',
  opened: 'Container "{name}" is open. Choose a file and sign it.',
  closing: 'Closing',
  closed: 'Closed.',
  handle: 'handle {handle}',

  signLegend: '4. Sign a file',
  file: 'File',
  form: 'Form',
  formRAW: 'bare signature',
  'formPKCS#7': 'detached PKCS#7',
  'formCAdES-BES': 'CAdES-BES',
  'formCAdES-T': 'CAdES-T (with a time stamp)',
  formHint: 'CAdES-T needs the time-stamp authority the signing program\'s administrator configured.',
  sign: 'Sign',
  signing: 'Signing',
  signature: 'Signature (Base64)',
  stampTime: 'Time stamp',
  stampNone: '—',
  save: 'Save signature',
  saveAs: 'as {name}',
  chooseFile: 'Choose a file first.',
  signed: 'Signed "{name}" ({form}).',
  stampedAt: 'Signed "{name}" ({form}); time stamp {time}.',

  batchLegend: '5. Sign several files at once',
  files: 'Files',
  stopOnError: 'Stop at the first failure',
  signAll: 'Sign all',
  chooseFiles: 'Choose one or more files first.',
  batchDone: '{signed} of {count} signed.',
  batchSigning: 'Signing {index} of {count}',
  batchSigned: 'signed',

  phaseReading: 'Reading the file',
  phaseSending: 'Sending it to the signing program',
  phaseConsent: 'Waiting for you to allow this site',
  phaseConfirm: 'Waiting for you to confirm the signing in the extension\'s window',
  phasePin: 'Waiting for the PIN',
  phaseDownloading: 'Downloading',
  phaseSigning: 'Signing',

  somethingWrong: 'Something went wrong.',
  advice: {
    EXTENSION_MISSING: 'The Orvex Data Signed extension is not installed, or not enabled for this site. ' +
      'Load it (README, "Load the extension") and reload this page.',
    EXTENSION_ERROR: 'The signing extension failed. Reload this page and try again.',
    EXTENSION_OUTDATED: 'This version of the signing extension cannot do this. Update it, or sign the files one at a time.',
    HOST_MISSING: 'The signing program is not installed for this browser. Install the package, or run ' +
      '"orvex-register install", then reload this page.',
    HOST_FORBIDDEN: 'The signing program is installed but does not accept this extension. Register it ' +
      'again with the id the browser shows for the extension: orvex-register install --extension-id ID.',
    HOST_EXITED: 'The signing program stopped. Try again; a container opened before must be opened again.',
    HANDLE_GONE: 'The container was closed when the signing program stopped. Open it again, then sign.',
    TIMEOUT: 'The signing program did not answer in time. Try again.',
    CANCELLED: 'Cancelled. A container opened before must be opened again if the signing had started.',
    SIGNING_CANCELLED: 'You cancelled the signing: nothing was signed.',
    SKIPPED: 'Not signed: an earlier file failed.',
    TOO_LARGE: 'The file is too large to send from a page (about 48 MiB at most).',
    CONSENT_DENIED: 'This site is not allowed to use your keys. The browser asks when you press a button ' +
      'here; after "Deny" it asks again in 10 minutes. Choose "Allow" (with "Remember for this site" to keep it).',
    CONSENT_REVOKED: 'This site\'s permission was withdrawn in the extension\'s options.',
    SITE_REFUSED: 'This site cannot use the signing extension: only https sites, and this computer\'s ' +
      'own (localhost), can.',
    PIN_CANCELLED: 'No PIN was typed: the PIN window was closed.',
    TOO_MANY_HOSTS: 'Too many pages of this site use the signing program at once. Close some of them.',
    WRONG_PIN: 'The PIN is wrong. Type it again; after too many wrong PINs the container is blocked.',
    PIN_REQUIRED: 'This needs the container\'s PIN: open the container with it first.',
    PIN_BLOCKED: 'This key is blocked: its PIN was typed wrong too many times, and no PIN is taken now. ' +
      'Its owner, or the administrator who issued it, can unblock it.',
    NO_CONTAINER: 'There is no such key container. List the containers again and choose one.',
    NO_CERTIFICATE: 'This key has no certificate there. Take it from the other place, or install it.',
    PROVIDER_MISSING: 'This provider is not installed on this computer.',
    FILE_ERROR: 'The file cannot be read. Choose it again.',
    TSA_NOT_CONFIGURED: 'No time-stamp authority is set up for the signing program, so it cannot make ' +
      'CAdES-T. Choose CAdES-BES, or ask the administrator to set one up.',
    TSA_FAILED: 'The time-stamp authority did not give a usable time stamp: nothing was signed. Try again later.',
  },
};

const ru = {
  title: 'Orvex Data Signed — демонстрация',
  language: 'Язык',
  checking: 'Проверяем расширение…',
  working: 'Выполняется…',
  cancel: 'Отмена',
  setupClient: 'Клиент',
  setupExtension: 'Расширение',
  setupHost: 'Программа подписи',
  notFound: 'не найдено',
  found: 'найдено',
  hostOk: 'отвечает',
  hostMissing: 'не установлена',
  hostForbidden: 'не принимает расширение',
  hostExited: 'не запускается',
  extensionFound: 'Расширение {version} найдено. Выберите провайдер и покажите его контейнеры.',
  willAsk: ' Расширение один раз спросит вас, может ли этот сайт пользоваться вашими ключами.',
  extensionMissingText: 'Расширение Orvex Data Signed не установлено или не включено для этой страницы.',

  keysLegend: '1. Контейнер ключа',
  provider: 'Провайдер',
  list: 'Показать контейнеры',
  container: 'Контейнер',
  nContainers: 'контейнеров: {count}',
  noContainersShort: 'нет контейнеров',
  notesEmpty: 'Установлены, но без контейнеров: {names}.',
  notesMissing: 'Не установлены на этом компьютере: {names}.',
  lookingUp: 'Ищем контейнеры ключей',
  readingContainers: 'Читаем контейнеры',
  readingCertificate: 'Читаем сертификат',
  noContainers: 'У провайдера нет контейнеров.',
  listFirst: 'Покажите контейнеры провайдера.',
  containersFound: 'Найдено контейнеров: {count}. Сертификат показан ниже; откройте контейнер PIN-кодом, чтобы подписывать.',
  containerChosen: 'Контейнер выбран.',
  noCertificateThere: ' Сертификата там нет.',

  certLegend: '2. Его сертификат (PIN-код не нужен)',
  takenFrom: 'Откуда',
  fromContainer: 'из контейнера ключа',
  fromStore: 'из личного хранилища «MY»',
  showCertificate: 'Показать сертификат',
  subject: 'Владелец',
  issuer: 'Издатель',
  validFrom: 'Действует с',
  validUntil: 'Действует до',
  certificateRead: 'Сертификат прочитан.',

  pinLegend: '3. Откройте его PIN-кодом',
  pin: 'PIN-код',
  open: 'Открыть',
  close: 'Закрыть',
  askPin: 'Ввести PIN-код в собственном окне расширения (эта страница его не увидит)',
  opening: 'Открываем контейнер',
  opened: 'Контейнер «{name}» открыт. Выберите файл и подпишите его.',
  closing: 'Закрываем',
  closed: 'Закрыт.',
  handle: 'дескриптор {handle}',

  signLegend: '4. Подпишите файл',
  file: 'Файл',
  form: 'Вид подписи',
  formRAW: 'простая подпись',
  'formPKCS#7': 'отсоединённая PKCS#7',
  'formCAdES-BES': 'CAdES-BES',
  'formCAdES-T': 'CAdES-T (со штампом времени)',
  formHint: 'Для CAdES-T нужна служба штампов времени, которую настроил администратор программы подписи.',
  sign: 'Подписать',
  signing: 'Подписываем',
  signature: 'Подпись (Base64)',
  stampTime: 'Штамп времени',
  stampNone: '—',
  save: 'Сохранить подпись',
  saveAs: 'как {name}',
  chooseFile: 'Сначала выберите файл.',
  signed: 'Файл «{name}» подписан ({form}).',
  stampedAt: 'Файл «{name}» подписан ({form}); штамп времени {time}.',

  batchLegend: '5. Подпишите несколько файлов сразу',
  files: 'Файлы',
  stopOnError: 'Остановиться при первой ошибке',
  signAll: 'Подписать все',
  chooseFiles: 'Сначала выберите один или несколько файлов.',
  batchDone: 'Подписано {signed} из {count}.',
  batchSigning: 'Подписываем {index} из {count}',
  batchSigned: 'подписан',

  phaseReading: 'Читаем файл',
  phaseSending: 'Передаём его программе подписи',
  phaseConsent: 'Ждём, пока вы разрешите этот сайт',
  phaseConfirm: 'Ждём, пока вы подтвердите подпись в окне расширения',
  phasePin: 'Ждём PIN-код',
  phaseDownloading: 'Загружаем',
  phaseSigning: 'Подписываем',

  somethingWrong: 'Что-то пошло не так.',
  advice: {
    EXTENSION_MISSING: 'Расширение Orvex Data Signed не установлено или не включено для этого сайта. ' +
      'Загрузите его (README, «Load the extension») и обновите страницу.',
    EXTENSION_ERROR: 'Ошибка в расширении подписи. Обновите страницу и попробуйте снова.',
    EXTENSION_OUTDATED: 'Эта версия расширения подписи так не умеет. Обновите его или подписывайте файлы по одному.',
    HOST_MISSING: 'Программа подписи не установлена для этого браузера. Установите пакет или выполните ' +
      '«orvex-register install», затем обновите страницу.',
    HOST_FORBIDDEN: 'Программа подписи установлена, но не принимает это расширение. Зарегистрируйте её ' +
      'заново с идентификатором, который браузер показывает для расширения: orvex-register install --extension-id ID.',
    HOST_EXITED: 'Программа подписи остановилась. Попробуйте снова; открытый ранее контейнер нужно открыть заново.',
    HANDLE_GONE: 'Контейнер закрылся, когда программа подписи остановилась. Откройте его снова и подпишите.',
    TIMEOUT: 'Программа подписи не ответила вовремя. Попробуйте снова.',
    CANCELLED: 'Отменено. Если подпись уже началась, открытый ранее контейнер нужно открыть заново.',
    SIGNING_CANCELLED: 'Вы отменили подпись: ничего не подписано.',
    SKIPPED: 'Не подписан: перед ним произошла ошибка.',
    TOO_LARGE: 'Файл слишком большой, чтобы передать его со страницы (не более 48 МиБ).',
    CONSENT_DENIED: 'Этому сайту не разрешено пользоваться вашими ключами. Браузер спрашивает, когда вы ' +
      'нажимаете здесь кнопку; после «Запретить» он спросит снова через 10 минут. Выберите «Разрешить» ' +
      '(с «Запомнить для этого сайта», чтобы не спрашивать снова).',
    CONSENT_REVOKED: 'Разрешение этого сайта отозвано в настройках расширения.',
    SITE_REFUSED: 'Этот сайт не может пользоваться расширением подписи: могут только сайты https ' +
      'и сам этот компьютер (localhost).',
    PIN_CANCELLED: 'PIN-код не введён: окно PIN-кода закрыто.',
    TOO_MANY_HOSTS: 'Слишком много страниц этого сайта одновременно пользуются программой подписи. Закройте некоторые.',
    WRONG_PIN: 'Неверный PIN-код. Введите его снова; после нескольких неверных попыток контейнер блокируется.',
    PIN_REQUIRED: 'Нужен PIN-код контейнера: сначала откройте контейнер с ним.',
    PIN_BLOCKED: 'Ключ заблокирован: PIN-код слишком много раз введён неверно, и теперь никакой PIN-код не ' +
      'принимается. Разблокировать его может владелец или администратор, выдавший ключ.',
    NO_CONTAINER: 'Такого контейнера ключа нет. Покажите контейнеры снова и выберите один из них.',
    NO_CERTIFICATE: 'У этого ключа там нет сертификата. Возьмите его из другого места или установите.',
    PROVIDER_MISSING: 'Этот провайдер не установлен на этом компьютере.',
    FILE_ERROR: 'Файл не читается. Выберите его снова.',
    TSA_NOT_CONFIGURED: 'Для программы подписи не настроена служба штампов времени, поэтому CAdES-T сделать ' +
      'нельзя. Выберите CAdES-BES или попросите администратора настроить её.',
    TSA_FAILED: 'Служба штампов времени не выдала пригодный штамп: ничего не подписано. Попробуйте позже.',
  },
};

export const STRINGS = { en, ru };

/** The first of the browser's languages the demo has, else English. */
export function pickLanguage(languages, stored) {
  if (stored && Object.hasOwn(STRINGS, stored)) return stored;
  for (const tag of languages ?? []) {
    const base = String(tag).toLowerCase().split('-')[0];
    if (Object.hasOwn(STRINGS, base)) return base;
  }
  return 'en';
}

/** The text of `key` in `lang`, its {placeholders} filled from `values`. */
export function format(lang, key, values = {}) {
  const text = STRINGS[lang][key] ?? STRINGS.en[key] ?? key;
  return text.replace(/\{(\w+)\}/g, (m, name) => (Object.hasOwn(values, name) ? String(values[name]) : m));
}
