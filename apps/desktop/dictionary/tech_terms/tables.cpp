// The built-in technical vocabulary and the Hungarian word lists of the term pass.
// Every table of the pass lives here, so that one test can check them all.

#include "dictionary/tech_terms/tables.h"

namespace quillora::dictionary::tech_terms {

namespace {

// The kind of a row is set by hand and does not follow from its capitals: "WebRTC" and "gRPC" are
// acronyms here, while "WebSocket" and "npm" are names. Choose it by how the term should be
// handled, as TermKind describes.
constexpr TermKind kAcronym = TermKind::Acronym;
constexpr TermKind kName = TermKind::Name;
constexpr TermKind kWord = TermKind::Word;

// Heard spellings of all rows, row after row; each row takes a slice.
constexpr std::string_view kHeard[] = {
    "dzsávaszkript", "dzsavaszkript", "jávaszkript", "javaszkript",  // JavaScript
    "tájpszkript", "tejpszkript", "tájpszkrip",  // TypeScript
    "pájton", "pajton",  // Python
    "dzsáva", "dzsava",  // Java
    "szvift",  // Swift
    "raszt",  // Rust
    "góleng", "goleng",  // Golang
    "péhápé",  // PHP
    "rúbi",  // Ruby
    "heszkel",  // Haskell
    "klózsör",  // Clojure
    "pávörsel", "pavörsel",  // PowerShell
    "eszkjúel", "eszkjuel",  // SQL
    "hátéemel", "háteemel",  // HTML
    "dzsészon", "dzséjszon", "dzsejszon", "dzsézon",  // JSON
    "jemel", "jámel",  // YAML
    "ikszemel",  // XML
    "márkdaun", "markdaun",  // Markdown
    "vebasszembli",  // WebAssembly
    "gráfkjúel", "gréfkjúel",  // GraphQL
    "riekt", "riakt", "rieakt",  // React
    "vjú",  // Vue
    "nakszt",  // Nuxt
    "angulár", "engjulár",  // Angular
    "szvelt",  // Svelte
    "dzsangó", "dzsengó",  // Django
    "flatter",  // Flutter
    "vebpek",  // Webpack
    "télvind", "tejlvind",  // Tailwind
    "butstrep",  // Bootstrap
    "dzsékveri", "dzséjkveri",  // jQuery
    "ridaksz",  // Redux
    "plejrájt",  // Playwright
    "szájpresz",  // Cypress
    "sztoribuk",  // Storybook
    "vördpressz",  // WordPress
    "githab", "githáb", "githöb",  // GitHub
    "gitleb", "gitléb",  // GitLab
    "bitbakket",  // Bitbucket
    "dokker",  // Docker
    "kubernetesz", "kubernétesz", "kubernétisz",  // Kubernetes
    "dzsenkinsz",  // Jenkins
    "vs kód",  // VS Code
    "ikszkód",  // Xcode
    "posztmen",  // Postman
    "szlek",  // Slack
    "diszkord",  // Discord
    "dzsira", "dzsíra",  // Jira
    "konfluensz",  // Confluence
    "nóson", "nóusön",  // Notion
    "trelló",  // Trello
    "szentri",  // Sentry
    "endzsiniksz",  // Nginx
    "redisz", "rédisz",  // Redis
    "posztgreszkjúel",  // PostgreSQL
    "posztgresz",  // Postgres
    "májeszkjúel", "májszíkvel",  // MySQL
    "eszkjúlájt",  // SQLite
    "mongódíbí",  // MongoDB
    "szupabéz", "szúpabéz",  // Supabase
    "netlifáj",  // Netlify
    "linuksz", "línuksz",  // Linux
    "juniksz",  // Unix
    "vindóz", "windóz", "vindousz",  // Windows
    "mekoesz", "mekóesz",  // macOS
    "ájoesz", "ájóesz",  // iOS
    "endroid",  // Android
    "ápíáj", "éjpíáj", "épíáj", "apé", "ápé", "ápéí",  // API
    "vájfáj",  // Wi-Fi
    "blútusz", "blutusz", "blútúsz",  // Bluetooth
    "júáj",  // UI
    "júex", "júeksz",  // UX
    "aszki",  // ASCII
    "vebszokit", "vebszokket",  // WebSocket
    "devopsz",  // DevOps
    "bekend",  // backend
    "diploj", "diplój", "deplój",  // deploy
    "bild",  // build
    "kommit", "komit",  // commit
    "pull rikveszt", "pul rikveszt", "pulrikveszt",  // pull request
    "mördzs", "merdzs",  // merge
    "brencs", "bráncs",  // branch
    "ribéz", "ribéjz",  // rebase
    "dibág", "dibag", "debag",  // debug
    "lokálhoszt",  // localhost
    "frémvörk", "frémvork",  // framework
    "midlvér",  // middleware
    "vörkfló", "vörkflou",  // workflow
    "pájplájn",  // pipeline
    "endpojnt",  // endpoint
    "pélód", "pejlód",  // payload
    "vebhuk",  // webhook
    "plágin",  // plugin
    "vidzset",  // widget
    "desbord",  // dashboard
    "beklog",  // backlog
    "hotfiksz",  // hotfix
    "cséndzslog",  // changelog
    "roudmep",  // roadmap
    "dedlájn",  // deadline
    "fídbek",  // feedback
    "redzseksz",  // regex
};

// Gives a row its part of kHeard as a start index and a length. Nothing is copied, so a row holds
// only a pointer and a count. Neither number is compared with the comments in kHeard, so a wrong
// start would still compile and hand one term the spellings of its neighbour.
constexpr std::span<const std::string_view> heard(size_t first, size_t count) {
  // For example, heard(25, 4) covers indexes 25 to 28, the four spellings of JSON, and the next
  // row with spellings starts at 29.
  return std::span<const std::string_view>(kHeard + first, count);
}

// The slices run through kHeard in row order without gaps or overlaps, so a spelling added or
// removed there shifts the start of each later non-empty slice. One more JSON spelling would turn
// heard(25, 4) into heard(25, 5), and the YAML row would have to move from heard(29, 2) to
// heard(30, 2), and so on to the end. Rows with {} have no heard spellings and take no place in
// kHeard. As a check after an edit, the last slice, heard(161, 1), must end exactly at the length
// of kHeard, now 162. The number after each row is its position counted from 1.
constexpr TechTerm kTerms[] = {
    {"JavaScript", kName, heard(0, 4)},  // 1
    {"JS", kAcronym, {}},  // 2
    {"TypeScript", kName, heard(4, 3)},  // 3
    {"Python", kName, heard(7, 2)},  // 4
    {"Java", kName, heard(9, 2)},  // 5
    {"Kotlin", kName, {}},  // 6
    {"Swift", kName, heard(11, 1)},  // 7
    {"Rust", kName, heard(12, 1)},  // 8
    {"Golang", kName, heard(13, 2)},  // 9
    {"PHP", kAcronym, heard(15, 1)},  // 10
    {"Ruby", kName, heard(16, 1)},  // 11
    {"Perl", kName, {}},  // 12
    {"Haskell", kName, heard(17, 1)},  // 13
    {"Erlang", kName, {}},  // 14
    {"Clojure", kName, heard(18, 1)},  // 15
    {"Dart", kName, {}},  // 16
    {"Lua", kName, {}},  // 17
    {"Bash", kName, {}},  // 18
    {"PowerShell", kName, heard(19, 2)},  // 19
    {"SQL", kAcronym, heard(21, 2)},  // 20
    {"HTML", kAcronym, heard(23, 2)},  // 21
    {"CSS", kAcronym, {}},  // 22
    {"Sass", kName, {}},  // 23
    {"SCSS", kAcronym, {}},  // 24
    {"JSON", kAcronym, heard(25, 4)},  // 25
    {"YAML", kAcronym, heard(29, 2)},  // 26
    {"TOML", kAcronym, {}},  // 27
    {"XML", kAcronym, heard(31, 1)},  // 28
    {"CSV", kAcronym, {}},  // 29
    {"JSX", kAcronym, {}},  // 30
    {"Markdown", kName, heard(32, 2)},  // 31
    {"WebAssembly", kName, heard(34, 1)},  // 32
    {"GraphQL", kName, heard(35, 2)},  // 33
    {"React", kName, heard(37, 3)},  // 34
    {"React Native", kName, {}},  // 35
    {"Next.js", kName, {}},  // 36
    {"Vue", kName, heard(40, 1)},  // 37
    {"Nuxt", kName, heard(41, 1)},  // 38
    {"Angular", kName, heard(42, 2)},  // 39
    {"Svelte", kName, heard(44, 1)},  // 40
    {"SvelteKit", kName, {}},  // 41
    {"Node.js", kName, {}},  // 42
    {"Deno", kName, {}},  // 43
    {"Django", kName, heard(45, 2)},  // 44
    {"FastAPI", kName, {}},  // 45
    {"Laravel", kName, {}},  // 46
    {"Flutter", kName, heard(47, 1)},  // 47
    {"Tauri", kName, {}},  // 48
    {"Webpack", kName, heard(48, 1)},  // 49
    {"Tailwind", kName, heard(49, 2)},  // 50
    {"Bootstrap", kName, heard(51, 1)},  // 51
    {"jQuery", kName, heard(52, 2)},  // 52
    {"Redux", kName, heard(54, 1)},  // 53
    {"Jest", kName, {}},  // 54
    {"Vitest", kName, {}},  // 55
    {"Playwright", kName, heard(55, 1)},  // 56
    {"Cypress", kName, heard(56, 1)},  // 57
    {"Storybook", kName, heard(57, 1)},  // 58
    {"ESLint", kName, {}},  // 59
    {"Prettier", kName, {}},  // 60
    {"WordPress", kName, heard(58, 1)},  // 61
    {"Git", kName, {}},  // 62
    {"GitHub", kName, heard(59, 3)},  // 63
    {"GitLab", kName, heard(62, 2)},  // 64
    {"Bitbucket", kName, heard(64, 1)},  // 65
    {"Docker", kName, heard(65, 1)},  // 66
    {"Kubernetes", kName, heard(66, 3)},  // 67
    {"Jenkins", kName, heard(69, 1)},  // 68
    {"npm", kName, {}},  // 69
    {"pnpm", kName, {}},  // 70
    {"Yarn", kName, {}},  // 71
    {"VS Code", kName, heard(70, 1)},  // 72
    {"Visual Studio", kName, {}},  // 73
    {"IntelliJ", kName, {}},  // 74
    {"Xcode", kName, heard(71, 1)},  // 75
    {"Vim", kName, {}},  // 76
    {"Neovim", kName, {}},  // 77
    {"Emacs", kName, {}},  // 78
    {"Postman", kName, heard(72, 1)},  // 79
    {"Figma", kName, {}},  // 80
    {"Slack", kName, heard(73, 1)},  // 81
    {"Discord", kName, heard(74, 1)},  // 82
    {"Jira", kName, heard(75, 2)},  // 83
    {"Confluence", kName, heard(77, 1)},  // 84
    {"Notion", kName, heard(78, 2)},  // 85
    {"Trello", kName, heard(80, 1)},  // 86
    {"Sentry", kName, heard(81, 1)},  // 87
    {"Grafana", kName, {}},  // 88
    {"Nginx", kName, heard(82, 1)},  // 89
    {"Redis", kName, heard(83, 2)},  // 90
    {"PostgreSQL", kName, heard(85, 1)},  // 91
    {"Postgres", kName, heard(86, 1)},  // 92
    {"MySQL", kName, heard(87, 2)},  // 93
    {"SQLite", kName, heard(89, 1)},  // 94
    {"MongoDB", kName, heard(90, 1)},  // 95
    {"Supabase", kName, heard(91, 2)},  // 96
    {"Netlify", kName, heard(93, 1)},  // 97
    {"Heroku", kName, {}},  // 98
    {"Linux", kName, heard(94, 2)},  // 99
    {"Unix", kName, heard(96, 1)},  // 100
    {"Ubuntu", kName, {}},  // 101
    {"Debian", kName, {}},  // 102
    {"Fedora", kName, {}},  // 103
    {"Windows", kName, heard(97, 3)},  // 104
    {"macOS", kName, heard(100, 2)},  // 105
    {"iOS", kName, heard(102, 2)},  // 106
    {"Android", kName, heard(104, 1)},  // 107
    {"WSL", kAcronym, {}},  // 108
    {"API", kAcronym, heard(105, 6)},  // 109
    {"REST", kAcronym, {}},  // 110
    {"REST API", kAcronym, {}},  // 111
    {"HTTP", kAcronym, {}},  // 112
    {"HTTPS", kAcronym, {}},  // 113
    {"URL", kAcronym, {}},  // 114
    {"DNS", kAcronym, {}},  // 115
    {"SSH", kAcronym, {}},  // 116
    {"SSL", kAcronym, {}},  // 117
    {"TLS", kAcronym, {}},  // 118
    {"TCP", kAcronym, {}},  // 119
    {"UDP", kAcronym, {}},  // 120
    {"IP", kAcronym, {}},  // 121
    {"VPN", kAcronym, {}},  // 122
    {"LAN", kAcronym, {}},  // 123
    {"Wi-Fi", kName, heard(111, 1)},  // 124
    {"Bluetooth", kName, heard(112, 3)},  // 125
    {"USB", kAcronym, {}},  // 126
    {"USB-C", kAcronym, {}},  // 127
    {"HDMI", kAcronym, {}},  // 128
    {"SSD", kAcronym, {}},  // 129
    {"HDD", kAcronym, {}},  // 130
    {"NVMe", kAcronym, {}},  // 131
    {"RAM", kAcronym, {}},  // 132
    {"CPU", kAcronym, {}},  // 133
    {"GPU", kAcronym, {}},  // 134
    {"SDK", kAcronym, {}},  // 135
    {"CLI", kAcronym, {}},  // 136
    {"GUI", kAcronym, {}},  // 137
    {"IDE", kAcronym, {}},  // 138
    {"UI", kAcronym, heard(115, 1)},  // 139
    {"UX", kAcronym, heard(116, 2)},  // 140
    {"HUD", kAcronym, {}},  // 141
    {"PDF", kAcronym, {}},  // 142
    {"PNG", kAcronym, {}},  // 143
    {"JPEG", kAcronym, {}},  // 144
    {"SVG", kAcronym, {}},  // 145
    {"GIF", kAcronym, {}},  // 146
    {"MP3", kAcronym, {}},  // 147
    {"MP4", kAcronym, {}},  // 148
    {"UTF-8", kAcronym, {}},  // 149
    {"ASCII", kAcronym, heard(118, 1)},  // 150
    {"OAuth", kAcronym, {}},  // 151
    {"JWT", kAcronym, {}},  // 152
    {"SSO", kAcronym, {}},  // 153
    {"CORS", kAcronym, {}},  // 154
    {"CSRF", kAcronym, {}},  // 155
    {"XSS", kAcronym, {}},  // 156
    {"CRUD", kAcronym, {}},  // 157
    {"ORM", kAcronym, {}},  // 158
    {"MVC", kAcronym, {}},  // 159
    {"SSR", kAcronym, {}},  // 160
    {"CDN", kAcronym, {}},  // 161
    {"DOM", kAcronym, {}},  // 162
    {"SaaS", kAcronym, {}},  // 163
    {"CI/CD", kAcronym, {}},  // 164
    {"QA", kAcronym, {}},  // 165
    {"PR", kAcronym, {}},  // 166
    {"SEO", kAcronym, {}},  // 167
    {"CMS", kAcronym, {}},  // 168
    {"CRM", kAcronym, {}},  // 169
    {"gRPC", kAcronym, {}},  // 170
    {"WebRTC", kAcronym, {}},  // 171
    {"WebSocket", kName, heard(119, 2)},  // 172
    {"DevOps", kName, heard(121, 1)},  // 173
    {"frontend", kWord, {}},  // 174
    {"backend", kWord, heard(122, 1)},  // 175
    {"full-stack", kWord, {}},  // 176
    {"deploy", kWord, heard(123, 3)},  // 177
    {"build", kWord, heard(126, 1)},  // 178
    {"commit", kWord, heard(127, 2)},  // 179
    {"push", kWord, {}},  // 180
    {"pull request", kWord, heard(129, 3)},  // 181
    {"merge", kWord, heard(132, 2)},  // 182
    {"branch", kWord, heard(134, 2)},  // 183
    {"rebase", kWord, heard(136, 2)},  // 184
    {"debug", kWord, heard(138, 3)},  // 185
    {"localhost", kWord, heard(141, 1)},  // 186
    {"framework", kWord, heard(142, 2)},  // 187
    {"middleware", kWord, heard(144, 1)},  // 188
    {"workflow", kWord, heard(145, 2)},  // 189
    {"pipeline", kWord, heard(147, 1)},  // 190
    {"endpoint", kWord, heard(148, 1)},  // 191
    {"payload", kWord, heard(149, 2)},  // 192
    {"webhook", kWord, heard(151, 1)},  // 193
    {"plugin", kWord, heard(152, 1)},  // 194
    {"widget", kWord, heard(153, 1)},  // 195
    {"dashboard", kWord, heard(154, 1)},  // 196
    {"backlog", kWord, heard(155, 1)},  // 197
    {"hotfix", kWord, heard(156, 1)},  // 198
    {"changelog", kWord, heard(157, 1)},  // 199
    {"roadmap", kWord, heard(158, 1)},  // 200
    {"deadline", kWord, heard(159, 1)},  // 201
    {"feedback", kWord, heard(160, 1)},  // 202
    {"regex", kWord, heard(161, 1)},  // 203
};

// Language codes of all guards, laid end to end in the order of kGuards. Codes are repeated
// instead of shared: "sv" and "da" stand once for "hud" and again inside the run for "rest", so
// each guard owns one unbroken slice. The order of codes within a slice carries no meaning in this
// table, but the length of a slice does, because the start of the next one depends on it.
constexpr std::string_view kGuardLanguages[] = {
    "it",  // api
    "sv", "da",  // hud
    "en", "de", "nl", "sv", "da", "hu",  // rest
    "hu",  // ide
    "hu",  // java
    "en",  // react
    "en",  // rust
    "en",  // swift
    "en",  // slack
    "en", "fr",  // notion
    "en",  // discord
    "en",  // dart
    "en",  // bash
    "pt", "ro",  // lua
    "fr",  // vue
    "en", "es", "pt", "ro",  // angular
    "en",  // svelte
    "en",  // flutter
    "pl",  // jest
    "en",  // cypress
    "en",  // prettier
    "en",  // yarn
    "en",  // vim
    "en",  // postman
    "en",  // sentry
    "en", "it",  // fedora
    "en",  // windows
    "en",  // android
    "en", "nl", "sv", "da",  // ram
    "fr",  // gui
    "pl", "cs", "sk", "hr", "sl",  // dom
    "sv", "da",  // orm
    "nl",  // ui
    "fr",  // cors
    "en",  // crud
    "en",  // sass
    "en",  // markdown
    "en",  // tailwind
    "en",  // bootstrap
    "en",  // storybook
    "en", "fr",  // confluence
};

// Works like heard, but over kGuardLanguages, and with the same duty to keep both numbers in step
// with the array. guard_languages(3, 6) skips the one code of "api" and the two of "hud" and
// yields the six codes of "rest".
constexpr std::span<const std::string_view> guard_languages(size_t first, size_t count) {
  return std::span<const std::string_view>(kGuardLanguages + first, count);
}

// Each word is the lower case form of a name in kTerms, such as "api" for "API", so a lookup has
// to bring both to the same case. The guard holds only for the languages listed: "rust" is guarded
// in English and not in Hungarian. Inserting a guard in the middle means inserting its codes at
// the same place in kGuardLanguages and moving the start of each later slice. The last slice,
// guard_languages(60, 2), must end at the array length, now 62.
constexpr AmbiguityGuard kGuards[] = {
    {"api", guard_languages(0, 1)},
    {"hud", guard_languages(1, 2)},
    {"rest", guard_languages(3, 6)},
    {"ide", guard_languages(9, 1)},
    {"java", guard_languages(10, 1)},
    {"react", guard_languages(11, 1)},
    {"rust", guard_languages(12, 1)},
    {"swift", guard_languages(13, 1)},
    {"slack", guard_languages(14, 1)},
    {"notion", guard_languages(15, 2)},
    {"discord", guard_languages(17, 1)},
    {"dart", guard_languages(18, 1)},
    {"bash", guard_languages(19, 1)},
    {"lua", guard_languages(20, 2)},
    {"vue", guard_languages(22, 1)},
    {"angular", guard_languages(23, 4)},
    {"svelte", guard_languages(27, 1)},
    {"flutter", guard_languages(28, 1)},
    {"jest", guard_languages(29, 1)},
    {"cypress", guard_languages(30, 1)},
    {"prettier", guard_languages(31, 1)},
    {"yarn", guard_languages(32, 1)},
    {"vim", guard_languages(33, 1)},
    {"postman", guard_languages(34, 1)},
    {"sentry", guard_languages(35, 1)},
    {"fedora", guard_languages(36, 2)},
    {"windows", guard_languages(38, 1)},
    {"android", guard_languages(39, 1)},
    {"ram", guard_languages(40, 4)},
    {"gui", guard_languages(44, 1)},
    {"dom", guard_languages(45, 5)},
    {"orm", guard_languages(50, 2)},
    {"ui", guard_languages(52, 1)},
    {"cors", guard_languages(53, 1)},
    {"crud", guard_languages(54, 1)},
    {"sass", guard_languages(55, 1)},
    {"markdown", guard_languages(56, 1)},
    {"tailwind", guard_languages(57, 1)},
    {"bootstrap", guard_languages(58, 1)},
    {"storybook", guard_languages(59, 1)},
    {"confluence", guard_languages(60, 2)},
};

// Some of these words can also be read as endings: "be" is in the case table, "el" and "ez" are in
// the verb-forming table, and "át" splits into "á" and "t". is_suffix_chain accepts all four, so
// the grammar alone cannot tell a separate word from an ending, and this list supplies the
// difference. Entries are single words in lower case. "ide" also has a guard for Hungarian in
// kGuards.
constexpr std::string_view kFunctionWords[] = {
    "a", "az", "egy", "és", "is", "de", "hogy", "nem", "ha", "ki", "be", "le", "fel", "meg", "el", "rá", "át",
    "ide", "oda", "itt", "ott", "ez", "mi", "te", "ő", "mint", "már", "még", "csak", "vagy", "van", "volt",
    "se", "sem", "pedig", "majd", "úgy", "így", "jó", "kis", "nagy", "sok",
};

// A: derivational endings.
constexpr std::string_view kSuffixesA[] = {
    "s", "os", "es", "ös", "as", "beli", "nyi", "ság", "ség", "szerű", "féle",
};
// B: plural and possessive endings.
constexpr std::string_view kSuffixesB[] = {
    "k", "ok", "ek", "ök", "ak", "a", "e", "á", "é", "ja", "je", "já", "jé", "ai", "ei", "ái", "éi", "jai",
    "jei", "jái", "jéi", "m", "om", "em", "öm", "am", "im", "aim", "eim", "jaim", "jeim", "d", "od", "ed",
    "öd", "ad", "id", "nk", "unk", "ünk", "ink", "aink", "eink", "jaink", "jeink", "tok", "tek", "tök",
    "atok", "etek", "otok", "ötök", "itok", "itek", "uk", "ük", "juk", "jük", "ik",
};
// C: case endings.
constexpr std::string_view kSuffixesC[] = {
    "t", "ot", "et", "öt", "at", "ban", "ben", "ba", "be", "ból", "ből", "ra", "re", "ról", "ről", "on", "en",
    "ön", "n", "nak", "nek", "val", "vel", "hoz", "hez", "höz", "tól", "től", "nál", "nél", "ig", "ért",
    "ként", "ul", "ül", "vá", "vé", "kor", "stul", "stül", "nként", "képp", "képpen", "szor", "szer", "ször",
};
// D: verb-forming endings.
constexpr std::string_view kSuffixesD[] = {
    "ol", "el", "öl", "oz", "ez", "öz", "ál",
};
// E: potential endings.
constexpr std::string_view kSuffixesE[] = {
    "hat", "het",
};
// F: verb endings.
constexpr std::string_view kSuffixesF[] = {
    "ni", "om", "em", "öm", "ok", "ek", "ök", "sz", "unk", "ünk", "tok", "tek", "tök", "nak", "nek", "tam",
    "tem", "tad", "ted", "ta", "te", "tunk", "tünk", "tátok", "tétek", "ták", "ték", "tál", "tél", "ja", "je",
    "juk", "jük", "játok", "itek", "ják", "jék", "va", "ve", "j", "jon", "jen", "jön", "junk", "jünk",
    "jatok", "jetek", "nánk", "nék", "ná", "né", "na", "ne", "t", "tt", "ott", "ett", "ött",
};
// G: deverbal noun endings.
constexpr std::string_view kSuffixesG[] = {
    "ás", "és", "ó", "ő", "ható", "hető",
};

}  // namespace

// The span takes its length from the array, so a new row needs no count to be changed here. It
// views constant data that lives as long as the program, and so do the names and spellings inside
// the rows, which means a caller may keep the span or a row without copying the text.
std::span<const TechTerm> tech_term_table() { return kTerms; }

// A guard can be kept as well, because its languages point into kGuardLanguages, which has the
// same lifetime as the guards.
std::span<const AmbiguityGuard> ambiguity_guards() { return kGuards; }

// The words come back in table order, which is not alphabetical, so a binary search over this span
// would miss entries.
std::span<const std::string_view> hungarian_function_words() { return kFunctionWords; }

// Holds only the choice of table. Which table may follow which is decided by the states in
// suffix_chain_step, so adding an ending to an existing table changes no code, while a new table
// needs an enumerator, a case here and a transition there. The switch has no default, which lets a
// compiler warn when an enumerator has no case.
std::span<const std::string_view> suffix_table(SuffixTable table) {
  switch (table) {
    // The one table that can follow itself, because its endings stack: "szerűség" is "szerű" and
    // then "ség". A third ending from this table is refused by the limit on d in state 1.
    case SuffixTable::A: return kSuffixesA;
    // After one of these endings only a case ending may follow, so a plural and a possessive are
    // not built from two entries. Combined forms such as "aink" therefore need entries of their
    // own, and "ainkban" reads as "aink" plus "ban".
    case SuffixTable::B: return kSuffixesB;
    // A case ending leads to the final state, where any text left over makes the chain fail. That
    // is why "képp" and "képpen" are both listed: "képp" followed by "en" would be refused.
    case SuffixTable::C: return kSuffixesC;
    // Reached only directly after the stem. It opens the verb part of the grammar, so "olni" reads
    // as "ol" plus "ni", but the chain may also stop right here.
    case SuffixTable::D: return kSuffixesD;
    // Allowed only after a verb-forming ending, and once. A verb ending or a deverbal noun ending
    // may come next: "olhatott" is "ol", "hat" and "ott".
    case SuffixTable::E: return kSuffixesE;
    // These end the chain, so tense and person sit together in one entry such as "tátok". Some
    // spellings are also in table B: "ok" directly after a stem is read from B, and after "ol"
    // from this table.
    case SuffixTable::F: return kSuffixesF;
    // Turns the verb back into a noun, so derivational, plural, possessive and case endings may
    // follow again: "olásban" is "ol", "ás" and "ban". A derivational ending taken from here
    // starts the count d at 1 again.
    case SuffixTable::G: return kSuffixesG;
  }
  // Reached only with a value outside the enumerators. The empty span makes try_table find no
  // ending and return false.
  return {};
}

}  // namespace quillora::dictionary::tech_terms
