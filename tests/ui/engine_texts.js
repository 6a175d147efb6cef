// The engine's text-command lines as its translations write them (ArchiSteamFarm's
// Localization/Strings.<culture>.resx; a key a translation lacks is the English one). The engine
// picks them by its culture, which follows the user's system.

// string.Format with positional arguments.
export const fill = (text, ...args) => text.replace(/\{(\d)\}/g, (_, n) => args[Number(n)]);

// Right-to-left translations wrap their parts in direction marks.
const RLM = '\u200F';

// [culture, BotAddLicense ({0} id, {1} status), BotAddLicenseWithItems ({2} the items)]
export const LICENSE_TEXTS = [
  ['en-US', 'ID: {0} | Status: {1}', 'ID: {0} | Status: {1} | Items: {2}'],
  ['no-NO', 'ID: {0} ＋ Status: {1}', 'ID: {0} | Status: {1} | Items: {2}'],
  ['bg-BG', 'ID: {0} | Статус: {1}', 'ID: {0} | Статус: {1} | Предмети: {2}'],
  ['be-BY', 'ID: {0} | Статус: {1}', 'ID: {0} | Статус: {1} | Тавары: {2}'],
  ['de-DE', 'ID: {0} | Status: {1}', 'Spiele-ID: {0} | Status: {1} | Aktivierte IDs: {2}'],
  ['bs-Latn, sr-Latn', 'ID: {0} | Status: {1}', 'ID: {0} | Status: {1} | Stavke: {2}'],
  ['ca-ES', 'ID: {0} | Estat: {1}', 'ID: {0} | Estat: {1} | Objectes: {2}'],
  ['fr-FR', 'ID : {0} | Statut : {1}', 'ID : {0} | Statut : {1} | Items : {2}'],
  ['ja-JP', 'ID: {0} | 状態: {1}', 'ID: {0} |状態: {1} |項目: {2}'],
  ['qps-Ploc', 'ID: {0} | STATUS: {1}', 'ID: {0} | STATUS: {1} | ITEMS: {2}'],
  ['th-TH', 'ไอดี: {0} | สถานะ: {1}', 'ไอดี: {0} | สถานะ: {1} | รายการ: {2}'],
  ['zh-TW, zh-HK', 'ID：{0} | 狀態：{1}', 'ID：{0} | 狀態：{1} | 物品：{2}'],
  ['zh-Hans', 'ID：{0} | 状态：{1}', 'ID：{0} | 状态：{1} | 物品：{2}'],
  ['zh-CN (older engines)', '游戏ID: {0} |状态︰ {1}', '游戏ID: {0} |状态︰ {1} |物品︰ {2}'],
  ['ru-RU (older engines)', 'ID игры: {0} | Состояние: {1}', 'ID игры: {0} | Состояние: {1} | Предметы: {2}'],
  ['right to left', `${RLM}מזהה: {0}${RLM} | ${RLM}מצב: {1}${RLM}`, `${RLM}מזהה: {0}${RLM} | ${RLM}מצב: {1}${RLM} | ${RLM}פריטים: {2}${RLM}`],
];

// Newer engines write BotAddLicenseNoItems in place of the items when Steam granted none.
export const NO_ITEMS_TEXTS = [['zh-Hans', '未授予 App 或 Package']];

// [culture, BotOwnedAlreadyWithName ({0} id, {1} name)]
export const OWNED_TEXTS = [
  ['en-US', 'Owned already: {0} | {1}'],
  ['no-NO', '{0} == {1}'],
  ['bg-BG', 'Вече се притежава: {0} | {1}'],
  ['be-BY', 'Ужо мае: {0} | {1}'],
  ['de-DE', 'Bereits im Besitz: {0} | {1}'],
  ['fr-FR', 'Possède déjà : {0} | {1}'],
  ['sr-Latn', 'U vlasništvu: {0} | {1}'],
  ['ja-JP', '所有している: {0} | {1}'],
  ['qps-Ploc', 'OWND ALREADY: {0} | {1}'],
  ['th-TH', 'เป็นเจ้าของแล้ว: {0} | {1}'],
  ['tr-TR', 'Zaten buna sahip: {0} | {1}'],
  ['zh-TW, zh-HK', '已擁有：{0} | {1}'],
  ['zh-Hans', '已拥有：{0} | {1}'],
  ['zh-CN (older engines)', '已拥有︰ {0} |{1}'],
  ['he-IL (older engines)', 'כבר בבעלות: {0} | {1}'],
  ['right to left', `${RLM}כבר בבעלות: {0}${RLM} | ${RLM}{1}${RLM}`],
];

// [culture, BotOwnsOverviewPerGame ({0} owners, {1} bots, {2} the id, the engine's own " | " and
// the name)]: the engine's "<ASF>" line after the bots' lines, one per game.
export const OVERVIEW_TEXTS = [
  ['en-US', '{0}/{1} bots already own game {2}.'],
  ['bg-BG', '{0}/{1} ботовете вече притежават игра {2}.'],
  ['fr-FR', '{0}/{1} Les bots possèdent déjà ce jeu {2}.'],
  ['sr-Latn', '{0}/{1} botovi već poseduju igricu {2}.'],
  ['ja-JP', '{0}/{1} bot は既に {2} を所有しています。'],
  ['qps-Ploc', '{0}/{1} BOTS ALREADY OWN GAME {2}.'],
  ['tr-TR', '{0}/{1} bot zaten {2} oyununa sahip.'],
  ['zh-TW', '{0}/{1} 個 Bot 已擁有遊戲 {2}。'],
  ['zh-Hans', '{0}/{1} 个机器人已拥有游戏 {2}。'],
];
