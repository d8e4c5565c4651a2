#include "l10n/builtin_text_tables.h"

#include "l10n/catalogue_base.h"

#include <algorithm>
#include <array>

namespace quorvell::l10n {

namespace {

using Mask = std::uint32_t;

constexpr Mask bit(Wave1Screen screen)
{
    return Mask(1) << static_cast<unsigned>(screen);
}

// Groups of screens that declared the same rows.
constexpr Mask kNavigation = bit(Wave1Screen::fullWindowChat) | bit(Wave1Screen::search)
    | bit(Wave1Screen::personalChats) | bit(Wave1Screen::chatListPreview) | bit(Wave1Screen::appController)
    | bit(Wave1Screen::officialChat);
constexpr Mask kMediaKinds = bit(Wave1Screen::attachmentPicker) | bit(Wave1Screen::mediaGallery)
    | bit(Wave1Screen::search) | bit(Wave1Screen::chatListPreview) | bit(Wave1Screen::viewOnceMedia)
    | bit(Wave1Screen::fullWindowChat) | bit(Wave1Screen::appController);
constexpr Mask kDialogActions = bit(Wave1Screen::attachmentPicker) | bit(Wave1Screen::contactScreens)
    | bit(Wave1Screen::abuseReport) | bit(Wave1Screen::fullWindowChat) | bit(Wave1Screen::wallpaperPicker)
    | bit(Wave1Screen::roomDetailsPickers) | bit(Wave1Screen::profileIconPicker) | bit(Wave1Screen::backup)
    | bit(Wave1Screen::security) | bit(Wave1Screen::mediaGallery) | bit(Wave1Screen::viewOnceMedia)
    | bit(Wave1Screen::roomInvite) | bit(Wave1Screen::attachmentTooLarge) | bit(Wave1Screen::personalChats)
    | bit(Wave1Screen::search) | bit(Wave1Screen::groupCall) | bit(Wave1Screen::callHistory)
    | bit(Wave1Screen::diagnostics) | bit(Wave1Screen::deliveryReliability);
constexpr Mask kEmptyStates = bit(Wave1Screen::search) | bit(Wave1Screen::fullWindowChat)
    | bit(Wave1Screen::personalChats) | bit(Wave1Screen::roomInvite) | bit(Wave1Screen::contactScreens);
constexpr Mask kCall = bit(Wave1Screen::groupCall) | bit(Wave1Screen::callHistory);
constexpr Mask kSharing = bit(Wave1Screen::contactScreens) | bit(Wave1Screen::roomInvite);
constexpr Mask kWallpaper = bit(Wave1Screen::wallpaperPicker);
constexpr Mask kPicker = bit(Wave1Screen::attachmentPicker);
constexpr Mask kPickerAndGallery = bit(Wave1Screen::attachmentPicker) | bit(Wave1Screen::mediaGallery);
constexpr Mask kIcons = bit(Wave1Screen::profileIconPicker) | bit(Wave1Screen::roomDetailsPickers);
constexpr Mask kSecurity = bit(Wave1Screen::security);
constexpr Mask kGroupCall = bit(Wave1Screen::groupCall);

struct Row {
    const char16_t* en;
    Mask screens;
    // uk, es, pt, pt_BR, fr, de
    std::array<const char16_t*, 6> texts;
};

// clang-format off
const Row kRows[] = {
    {u"Settings", kNavigation, {u"Налаштування", u"Ajustes", u"Definições", u"Configurações", u"Paramètres", u"Einstellungen"}},
    {u"Profile", kNavigation | kSharing, {u"Профіль", u"Perfil", u"Perfil", u"Perfil", u"Profil", u"Profil"}},
    {u"Search", kNavigation, {u"Пошук", u"Buscar", u"Pesquisar", u"Buscar", u"Rechercher", u"Suchen"}},
    {u"All", kNavigation | kCall, {u"Усі", u"Todos", u"Todos", u"Todos", u"Tous", u"Alle"}},
    {u"Unread", kNavigation, {u"Непрочитані", u"No leídos", u"Não lidas", u"Não lidas", u"Non lus", u"Ungelesen"}},
    {u"Personal", kNavigation, {u"Особисті", u"Personales", u"Pessoais", u"Pessoais", u"Personnels", u"Persönlich"}},
    {u"Groups", kNavigation, {u"Групи", u"Grupos", u"Grupos", u"Grupos", u"Groupes", u"Gruppen"}},
    {u"Chats", kNavigation, {u"Чати", u"Chats", u"Chats", u"Conversas", u"Chats", u"Chats"}},
    {u"Rooms", kNavigation, {u"Кімнати", u"Salas", u"Salas", u"Salas", u"Salons", u"Räume"}},
    {u"Room", kNavigation | kCall, {u"Кімната", u"Sala", u"Sala", u"Sala", u"Salon", u"Raum"}},
    {u"Chat", kNavigation, {u"Чат", u"Chat", u"Conversa", u"Conversa", u"Discussion", u"Chat"}},
    {u"Call", kNavigation | kCall, {u"Дзвінок", u"Llamada", u"Chamada", u"Ligação", u"Appel", u"Anruf"}},
    {u"QR code", kSharing, {u"QR-код", u"Código QR", u"Código QR", u"Código QR", u"Code QR", u"QR-Code"}},
    {u"My QR code", kSharing, {u"Мій QR-код", u"Mi código QR", u"O meu código QR", u"Meu código QR", u"Mon code QR", u"Mein QR-Code"}},
    {u"Classic", kWallpaper, {u"Класичний", u"Clásico", u"Clássico", u"Clássico", u"Classique", u"Klassisch"}},
    {u"Midnight", kWallpaper, {u"Нічний", u"Medianoche", u"Meia-noite", u"Meia-noite", u"Minuit", u"Mitternacht"}},
    {u"Photo", kMediaKinds, {u"Фото", u"Foto", u"Foto", u"Foto", u"Photo", u"Foto"}},
    {u"Photos", kMediaKinds, {u"Фото", u"Fotos", u"Fotos", u"Fotos", u"Photos", u"Fotos"}},
    {u"Video", kMediaKinds, {u"Відео", u"Vídeo", u"Vídeo", u"Vídeo", u"Vidéo", u"Video"}},
    {u"Videos", kMediaKinds, {u"Відео", u"Vídeos", u"Vídeos", u"Vídeos", u"Vidéos", u"Videos"}},
    {u"Music", kMediaKinds, {u"Музика", u"Música", u"Música", u"Música", u"Musique", u"Musik"}},
    {u"Audio", kMediaKinds, {u"Аудіо", u"Audio", u"Áudio", u"Áudio", u"Audio", u"Audio"}},
    {u"File", kMediaKinds, {u"Файл", u"Archivo", u"Ficheiro", u"Arquivo", u"Fichier", u"Datei"}},
    {u"Files", kMediaKinds, {u"Файли", u"Archivos", u"Ficheiros", u"Arquivos", u"Fichiers", u"Dateien"}},
    {u"Link", kMediaKinds, {u"Посилання", u"Enlace", u"Ligação", u"Link", u"Lien", u"Link"}},
    {u"You", kNavigation | kGroupCall, {u"Ви", u"Tú", u"Você", u"Você", u"Vous", u"Du"}},
    {u"Cancel", kDialogActions, {u"Скасувати", u"Cancelar", u"Cancelar", u"Cancelar", u"Annuler", u"Abbrechen"}},
    {u"Remove", kDialogActions, {u"Прибрати", u"Quitar", u"Remover", u"Remover", u"Retirer", u"Entfernen"}},
    {u"Delete", kDialogActions, {u"Видалити", u"Eliminar", u"Eliminar", u"Excluir", u"Supprimer", u"Löschen"}},
    {u"Back", kDialogActions, {u"Назад", u"Atrás", u"Voltar", u"Voltar", u"Retour", u"Zurück"}},
    {u"No results", kEmptyStates, {u"Нічого не знайдено", u"Sin resultados", u"Sem resultados", u"Nenhum resultado", u"Aucun résultat", u"Keine Ergebnisse"}},
    {u"No chats yet", kEmptyStates, {u"Чатів ще немає", u"Aún no hay chats", u"Ainda sem conversas", u"Nenhuma conversa ainda", u"Aucune discussion pour l’instant", u"Noch keine Chats"}},
    {u"No messages", kEmptyStates, {u"Повідомлень немає", u"No hay mensajes", u"Sem mensagens", u"Nenhuma mensagem", u"Aucun message", u"Keine Nachrichten"}},
    {u"No active call", kGroupCall, {u"Немає активного дзвінка", u"No hay llamada activa", u"Nenhuma chamada ativa", u"Nenhuma ligação ativa", u"Aucun appel en cours", u"Kein aktiver Anruf"}},
    {u"Join", kGroupCall | kSharing, {u"Приєднатися", u"Unirse", u"Entrar", u"Entrar", u"Rejoindre", u"Beitreten"}},
    {u"Leave", kGroupCall, {u"Вийти", u"Salir", u"Sair", u"Sair", u"Quitter", u"Verlassen"}},
    {u"Mute", kGroupCall, {u"Вимкнути звук", u"Silenciar", u"Silenciar", u"Silenciar", u"Couper le son", u"Stummschalten"}},
    {u"Unmute", kGroupCall, {u"Увімкнути звук", u"Activar sonido", u"Ativar som", u"Ativar som", u"Réactiver le son", u"Ton an"}},
    {u"Camera", kGroupCall | kPicker, {u"Камера", u"Cámara", u"Câmara", u"Câmera", u"Caméra", u"Kamera"}},
    {u"Screen", kGroupCall, {u"Екран", u"Pantalla", u"Ecrã", u"Tela", u"Écran", u"Bildschirm"}},
    {u"Network", kGroupCall, {u"Мережа", u"Red", u"Rede", u"Rede", u"Réseau", u"Netzwerk"}},
    {u"Headset", kGroupCall, {u"Гарнітура", u"Auriculares", u"Auscultadores", u"Fone de ouvido", u"Casque", u"Headset"}},
    {u"Earpiece", kGroupCall, {u"Динамік телефона", u"Auricular", u"Auricular", u"Alto-falante do telefone", u"Écouteur", u"Hörmuschel"}},
    {u"Speaker", kGroupCall, {u"Гучномовець", u"Altavoz", u"Altifalante", u"Alto-falante", u"Haut-parleur", u"Lautsprecher"}},
    {u"Today", bit(Wave1Screen::search) | bit(Wave1Screen::fullWindowChat) | bit(Wave1Screen::callHistory), {u"Сьогодні", u"Hoy", u"Hoje", u"Hoje", u"Aujourd’hui", u"Heute"}},
    {u"Sticker", bit(Wave1Screen::chatListPreview) | bit(Wave1Screen::fullWindowChat) | bit(Wave1Screen::appController), {u"Стікер", u"Sticker", u"Autocolante", u"Figurinha", u"Sticker", u"Sticker"}},
    {u"Light theme", kWallpaper, {u"Світла тема", u"Tema claro", u"Tema claro", u"Tema claro", u"Thème clair", u"Helles Design"}},
    {u"Dark theme", kWallpaper, {u"Темна тема", u"Tema oscuro", u"Tema escuro", u"Tema escuro", u"Thème sombre", u"Dunkles Design"}},
    {u"Create room", bit(Wave1Screen::fullWindowChat) | bit(Wave1Screen::personalChats), {u"Створити кімнату", u"Crear sala", u"Criar sala", u"Criar sala", u"Créer un salon", u"Raum erstellen"}},
    {u"Calls", kNavigation | kCall, {u"Дзвінки", u"Llamadas", u"Chamadas", u"Ligações", u"Appels", u"Anrufe"}},
    {u"Add", kSharing | bit(Wave1Screen::search), {u"Додати", u"Añadir", u"Adicionar", u"Adicionar", u"Ajouter", u"Hinzufügen"}},
    {u"Change name", kSharing, {u"Змінити ім’я", u"Cambiar nombre", u"Alterar nome", u"Alterar nome", u"Changer le nom", u"Namen ändern"}},
    {u"Share profile", kSharing, {u"Поділитися профілем", u"Compartir perfil", u"Partilhar perfil", u"Compartilhar perfil", u"Partager le profil", u"Profil teilen"}},
    {u"Profile QR", kSharing, {u"QR профілю", u"QR del perfil", u"QR do perfil", u"QR do perfil", u"QR du profil", u"Profil-QR"}},
    {u"Profile ID", kSharing, {u"ID профілю", u"ID del perfil", u"ID do perfil", u"ID do perfil", u"ID du profil", u"Profil-ID"}},
    {u"Profile ID copied", kSharing, {u"ID профілю скопійовано", u"ID del perfil copiado", u"ID do perfil copiado", u"ID do perfil copiado", u"ID du profil copié", u"Profil-ID kopiert"}},
    {u"No profile photo set", kSharing | kIcons, {u"Фото профілю не встановлено", u"Sin foto de perfil", u"Sem foto de perfil", u"Nenhuma foto de perfil", u"Aucune photo de profil", u"Kein Profilbild festgelegt"}},
    {u"Removed", kIcons | kSharing, {u"Прибрано", u"Quitado", u"Removido", u"Removido", u"Retiré", u"Entfernt"}},
    {u"Empty for now", kIcons | kSharing | bit(Wave1Screen::mediaGallery), {u"Поки порожньо", u"Vacío por ahora", u"Vazio por agora", u"Vazio por enquanto", u"Vide pour l’instant", u"Noch leer"}},
    {u"Mini gallery", kPicker, {u"Міні-галерея", u"Minigalería", u"Minigaleria", u"Minigaleria", u"Mini-galerie", u"Minigalerie"}},
    {u"Open gallery", kPicker, {u"Відкрити галерею", u"Abrir galería", u"Abrir galeria", u"Abrir galeria", u"Ouvrir la galerie", u"Galerie öffnen"}},
    {u"Choose photo or video", kPicker, {u"Виберіть фото або відео", u"Elige foto o vídeo", u"Escolha foto ou vídeo", u"Escolha foto ou vídeo", u"Choisir une photo ou une vidéo", u"Foto oder Video wählen"}},
    {u"No supported files were selected.", kPicker, {u"Не вибрано підтримуваних файлів.", u"No se seleccionaron archivos compatibles.", u"Não foram selecionados ficheiros suportados.", u"Nenhum arquivo compatível foi selecionado.", u"Aucun fichier pris en charge n’a été sélectionné.", u"Es wurden keine unterstützten Dateien ausgewählt."}},
    {u"Choose a chat", kSharing | kPicker, {u"Виберіть чат", u"Elige un chat", u"Escolha uma conversa", u"Escolha uma conversa", u"Choisir une discussion", u"Chat wählen"}},
    {u"Backgrounds", kWallpaper | kPicker, {u"Фони", u"Fondos", u"Fundos", u"Fundos", u"Fonds", u"Hintergründe"}},
    {u"Backgrounds from the Backgrounds tab are also available in chat wallpaper pickers. These data are visible only to you and are not shared with other users.", kWallpaper | kPicker,
     {u"Фони з вкладки «Фони» також доступні у виборі шпалер чату. Ці дані бачите лише ви, і вони не передаються іншим користувачам.",
      u"Los fondos de la pestaña «Fondos» también están disponibles al elegir el fondo de un chat. Solo tú ves estos datos y no se comparten con otros usuarios.",
      u"Os fundos do separador «Fundos» também estão disponíveis ao escolher o fundo de uma conversa. Só você vê estes dados e eles não são partilhados com outros utilizadores.",
      u"Os fundos da aba “Fundos” também ficam disponíveis ao escolher o papel de parede de uma conversa. Só você vê esses dados, e eles não são compartilhados com outros usuários.",
      u"Les fonds de l’onglet « Fonds » sont aussi proposés dans le choix du fond d’une discussion. Ces données ne sont visibles que par vous et ne sont pas partagées avec d’autres utilisateurs.",
      u"Hintergründe aus dem Tab „Hintergründe“ stehen auch bei der Wahl des Chat-Hintergrunds zur Verfügung. Diese Daten siehst nur du, sie werden nicht mit anderen geteilt."}},
    {u"Music actions", kPickerAndGallery, {u"Дії з музикою", u"Acciones de música", u"Ações de música", u"Ações de música", u"Actions sur la musique", u"Musikaktionen"}},
    {u"Download", kPickerAndGallery, {u"Завантажити", u"Descargar", u"Transferir", u"Baixar", u"Télécharger", u"Herunterladen"}},
    {u"Music supports MP3, WAV, M4A, AAC, OGG, OPUS, and FLAC files.", kPickerAndGallery,
     {u"Музика підтримує файли MP3, WAV, M4A, AAC, OGG, OPUS і FLAC.", u"Música admite archivos MP3, WAV, M4A, AAC, OGG, OPUS y FLAC.",
      u"A música suporta ficheiros MP3, WAV, M4A, AAC, OGG, OPUS e FLAC.", u"A música aceita arquivos MP3, WAV, M4A, AAC, OGG, OPUS e FLAC.",
      u"La musique prend en charge les fichiers MP3, WAV, M4A, AAC, OGG, OPUS et FLAC.", u"Musik unterstützt MP3-, WAV-, M4A-, AAC-, OGG-, OPUS- und FLAC-Dateien."}},
    {u"Unknown artist", kPickerAndGallery, {u"Невідомий виконавець", u"Artista desconocido", u"Artista desconhecido", u"Artista desconhecido", u"Artiste inconnu", u"Unbekannter Künstler"}},
    {u"Emoji/icon + background", kIcons, {u"Емодзі/значок + фон", u"Emoji/icono + fondo", u"Emoji/ícone + fundo", u"Emoji/ícone + fundo", u"Emoji/icône + fond", u"Emoji/Symbol + Hintergrund"}},
    {u"Allow nickname discoverability", kSecurity, {u"Дозволити пошук за нікнеймом", u"Permitir encontrarme por apodo", u"Permitir encontrar pelo nome de utilizador", u"Permitir encontrar pelo apelido", u"Permettre de me trouver par pseudo", u"Auffindbar über Spitznamen"}},
    {u"If off, other users cannot find you by nickname.", kSecurity, {u"Якщо вимкнено, інші користувачі не зможуть знайти вас за нікнеймом.", u"Si está desactivado, nadie podrá encontrarte por tu apodo.", u"Se estiver desativado, outros utilizadores não o encontram pelo nome de utilizador.", u"Se estiver desativado, outros usuários não vão encontrar você pelo apelido.", u"Si c’est désactivé, personne ne peut vous trouver par votre pseudo.", u"Wenn aus, kann dich niemand über deinen Spitznamen finden."}},
    {u"Only verified devices", kSecurity, {u"Лише перевірені пристрої", u"Solo dispositivos verificados", u"Apenas dispositivos verificados", u"Somente dispositivos verificados", u"Appareils vérifiés uniquement", u"Nur verifizierte Geräte"}},
    {u"Block sending to unverified contact devices.", kSecurity, {u"Не надсилати на неперевірені пристрої контактів.", u"No enviar a dispositivos de contactos sin verificar.", u"Não enviar para dispositivos de contactos não verificados.", u"Não enviar para dispositivos de contatos não verificados.", u"Ne pas envoyer aux appareils non vérifiés des contacts.", u"Nicht an unverifizierte Geräte von Kontakten senden."}},
    {u"Recent", kPicker | bit(Wave1Screen::search), {u"Нещодавні", u"Recientes", u"Recentes", u"Recentes", u"Récents", u"Zuletzt"}},
    {u"Failed to open camera", kPicker, {u"Не вдалося відкрити камеру", u"No se pudo abrir la cámara", u"Não foi possível abrir a câmara", u"Não foi possível abrir a câmera", u"Impossible d’ouvrir la caméra", u"Kamera konnte nicht geöffnet werden"}},
    {u"Could not resolve the selected file path", kPicker, {u"Не вдалося визначити шлях до вибраного файлу", u"No se pudo resolver la ruta del archivo", u"Não foi possível obter o caminho do ficheiro", u"Não foi possível obter o caminho do arquivo", u"Impossible de déterminer le chemin du fichier", u"Der Pfad der gewählten Datei ließ sich nicht ermitteln"}},
    {u"The file is no longer available", kPicker, {u"Файл більше недоступний", u"El archivo ya no está disponible", u"O ficheiro já não está disponível", u"O arquivo não está mais disponível", u"Le fichier n’est plus disponible", u"Die Datei ist nicht mehr verfügbar"}},
    {u"Choose an audio file", kPicker, {u"Виберіть аудіофайл", u"Elige un archivo de audio", u"Escolha um ficheiro de áudio", u"Escolha um arquivo de áudio", u"Choisir un fichier audio", u"Audiodatei wählen"}},
    {u"Use the Music tab for audio files", kPicker, {u"Для аудіофайлів скористайтеся вкладкою «Музика»", u"Para archivos de audio usa la pestaña Música", u"Para ficheiros de áudio use o separador Música", u"Para arquivos de áudio use a aba Música", u"Pour les fichiers audio, utilisez l’onglet Musique", u"Für Audiodateien den Tab „Musik“ verwenden"}},
    {u"Failed to pick the file", kPicker, {u"Не вдалося вибрати файл", u"No se pudo elegir el archivo", u"Não foi possível escolher o ficheiro", u"Não foi possível escolher o arquivo", u"Impossible de choisir le fichier", u"Datei konnte nicht gewählt werden"}},
    {u"Failed to pick the audio file", kPicker, {u"Не вдалося вибрати аудіофайл", u"No se pudo elegir el archivo de audio", u"Não foi possível escolher o ficheiro de áudio", u"Não foi possível escolher o arquivo de áudio", u"Impossible de choisir le fichier audio", u"Audiodatei konnte nicht gewählt werden"}},
    {u"Gallery access is required", kPicker, {u"Потрібен доступ до галереї", u"Se necesita acceso a la galería", u"É necessário acesso à galeria", u"É necessário acesso à galeria", u"L’accès à la galerie est nécessaire", u"Zugriff auf die Galerie erforderlich"}},
    {u"Without photo and video access the grid cannot be loaded.", kPicker, {u"Без доступу до фото й відео сітку не завантажити.", u"Sin acceso a fotos y vídeos no se puede cargar la cuadrícula.", u"Sem acesso a fotos e vídeos não é possível carregar a grelha.", u"Sem acesso a fotos e vídeos não dá para carregar a grade.", u"Sans accès aux photos et vidéos, la grille ne peut pas être chargée.", u"Ohne Zugriff auf Fotos und Videos kann das Raster nicht geladen werden."}},
    {u"Open settings", kPicker | kGroupCall | bit(Wave1Screen::deliveryReliability), {u"Відкрити налаштування", u"Abrir ajustes", u"Abrir definições", u"Abrir configurações", u"Ouvrir les paramètres", u"Einstellungen öffnen"}},
    {u"Choose a file from your device", kPicker, {u"Виберіть файл на пристрої", u"Elige un archivo de tu dispositivo", u"Escolha um ficheiro do seu dispositivo", u"Escolha um arquivo do seu dispositivo", u"Choisissez un fichier sur votre appareil", u"Datei vom Gerät wählen"}},
    {u"The system file picker opens without requesting full storage access.", kPicker, {u"Системний вибір файлів відкривається без запиту повного доступу до сховища.", u"El selector de archivos del sistema se abre sin pedir acceso completo al almacenamiento.", u"O seletor de ficheiros do sistema abre sem pedir acesso total ao armazenamento.", u"O seletor de arquivos do sistema abre sem pedir acesso total ao armazenamento.", u"Le sélecteur de fichiers du système s’ouvre sans demander un accès complet au stockage.", u"Die Dateiauswahl des Systems öffnet sich, ohne vollen Speicherzugriff anzufordern."}},
    {u"Browse files", kPicker, {u"Переглянути файли", u"Explorar archivos", u"Procurar ficheiros", u"Procurar arquivos", u"Parcourir les fichiers", u"Dateien durchsuchen"}},
    {u"Choose a track from your device", kPicker, {u"Виберіть трек на пристрої", u"Elige una pista de tu dispositivo", u"Escolha uma faixa do seu dispositivo", u"Escolha uma faixa do seu dispositivo", u"Choisissez un morceau sur votre appareil", u"Titel vom Gerät wählen"}},
    {u"The system picker opens only for audio files.", kPicker, {u"Системний вибір відкривається лише для аудіофайлів.", u"El selector del sistema se abre solo para archivos de audio.", u"O seletor do sistema abre apenas para ficheiros de áudio.", u"O seletor do sistema abre só para arquivos de áudio.", u"Le sélecteur du système s’ouvre uniquement pour les fichiers audio.", u"Die Systemauswahl öffnet sich nur für Audiodateien."}},
    {u"Browse music", kPicker, {u"Переглянути музику", u"Explorar música", u"Procurar música", u"Procurar música", u"Parcourir la musique", u"Musik durchsuchen"}},
    {u"Poll", kPicker | bit(Wave1Screen::chatListPreview) | bit(Wave1Screen::fullWindowChat), {u"Опитування", u"Encuesta", u"Sondagem", u"Enquete", u"Sondage", u"Umfrage"}},
    {u"Topic", kPicker | bit(Wave1Screen::chatListPreview) | bit(Wave1Screen::fullWindowChat), {u"Тема", u"Tema", u"Tópico", u"Tópico", u"Sujet", u"Thema"}},
    {u"Event", kPicker | bit(Wave1Screen::chatListPreview) | bit(Wave1Screen::fullWindowChat), {u"Подія", u"Evento", u"Evento", u"Evento", u"Événement", u"Ereignis"}},
    {u"Camera unavailable", kPicker, {u"Камера недоступна", u"Cámara no disponible", u"Câmara indisponível", u"Câmera indisponível", u"Caméra indisponible", u"Kamera nicht verfügbar"}},
    {u"Open the full camera", kPicker, {u"Відкрити повну камеру", u"Abrir la cámara completa", u"Abrir a câmara completa", u"Abrir a câmera completa", u"Ouvrir la caméra en plein écran", u"Vollbildkamera öffnen"}},
    {u"Tap to open the camera", kPicker, {u"Торкніться, щоб відкрити камеру", u"Toca para abrir la cámara", u"Toque para abrir a câmara", u"Toque para abrir a câmera", u"Touchez pour ouvrir la caméra", u"Tippen, um die Kamera zu öffnen"}},
    {u"REC", kPicker, {u"ЗАП", u"REC", u"REC", u"REC", u"REC", u"REC"}},
    {u"Tap to stop", kPicker, {u"Торкніться, щоб зупинити", u"Toca para detener", u"Toque para parar", u"Toque para parar", u"Touchez pour arrêter", u"Tippen zum Stoppen"}},
    {u"Tap to record video", kPicker, {u"Торкніться, щоб записати відео", u"Toca para grabar vídeo", u"Toque para gravar vídeo", u"Toque para gravar vídeo", u"Touchez pour filmer", u"Tippen, um ein Video aufzunehmen"}},
    {u"Tap for photo · hold for video", kPicker, {u"Торкніться — фото · утримуйте — відео", u"Toca para foto · mantén para vídeo", u"Toque para foto · mantenha para vídeo", u"Toque para foto · segure para vídeo", u"Touchez pour une photo · maintenez pour une vidéo", u"Tippen für Foto · halten für Video"}},
    {u"Weak connection", kGroupCall, {u"Слабке з’єднання", u"Conexión débil", u"Ligação fraca", u"Conexão fraca", u"Connexion faible", u"Schwache Verbindung"}},
    {u"Good connection", kGroupCall, {u"Добре з’єднання", u"Buena conexión", u"Boa ligação", u"Boa conexão", u"Bonne connexion", u"Gute Verbindung"}},
    {u"Sharing", kGroupCall, {u"Демонстрація", u"Compartiendo", u"A partilhar", u"Compartilhando", u"Partage", u"Teilt"}},
    {u"Show camera", kGroupCall, {u"Показати камеру", u"Mostrar cámara", u"Mostrar câmara", u"Mostrar câmera", u"Afficher la caméra", u"Kamera zeigen"}},
    {u"The key appears once the call connects", kGroupCall, {u"Ключ з’явиться, щойно дзвінок з’єднається", u"La clave aparece cuando la llamada se conecta", u"A chave aparece quando a chamada ligar", u"A chave aparece quando a ligação conectar", u"La clé apparaît une fois l’appel connecté", u"Der Schlüssel erscheint, sobald der Anruf verbunden ist"}},
    {u"Phone", kGroupCall | kSharing, {u"Телефон", u"Teléfono", u"Telemóvel", u"Celular", u"Téléphone", u"Telefon"}},
    {u"Failed to open video", kPicker | bit(Wave1Screen::viewOnceMedia), {u"Не вдалося відкрити відео", u"No se pudo abrir el vídeo", u"Não foi possível abrir o vídeo", u"Não foi possível abrir o vídeo", u"Impossible d’ouvrir la vidéo", u"Video konnte nicht geöffnet werden"}},
    {u"Failed to process video", kPicker, {u"Не вдалося обробити відео", u"No se pudo procesar el vídeo", u"Não foi possível processar o vídeo", u"Não foi possível processar o vídeo", u"Impossible de traiter la vidéo", u"Video konnte nicht verarbeitet werden"}},
    {u"Processing video…", kPicker, {u"Обробка відео…", u"Procesando vídeo…", u"A processar o vídeo…", u"Processando vídeo…", u"Traitement de la vidéo…", u"Video wird verarbeitet…"}},
    {u"Crop", kPicker | kIcons, {u"Кадр", u"Recortar", u"Recortar", u"Cortar", u"Recadrer", u"Zuschneiden"}},
    {u"Send", kPicker | kSharing | bit(Wave1Screen::abuseReport), {u"Надіслати", u"Enviar", u"Enviar", u"Enviar", u"Envoyer", u"Senden"}},
    {u"Contacts", bit(Wave1Screen::search) | kSharing, {u"Контакти", u"Contactos", u"Contactos", u"Contatos", u"Contacts", u"Kontakte"}},
    {u"Global search", bit(Wave1Screen::search) | kSharing, {u"Глобальний пошук", u"Búsqueda global", u"Pesquisa global", u"Busca global", u"Recherche globale", u"Globale Suche"}},
    {u"MB", bit(Wave1Screen::attachmentTooLarge) | bit(Wave1Screen::mediaGallery), {u"МБ", u"MB", u"MB", u"MB", u"Mo", u"MB"}},
    {u"System errors", bit(Wave1Screen::diagnostics), {u"Системні помилки", u"Errores del sistema", u"Erros do sistema", u"Erros do sistema", u"Erreurs système", u"Systemfehler"}},
    {u"QR code copied", kSharing, {u"QR-код скопійовано", u"Código QR copiado", u"Código QR copiado", u"Código QR copiado", u"Code QR copié", u"QR-Code kopiert"}},
    // The animated wallpaper preview plays a short chat.
    {u"Hey, I updated Quorvell — it has living chat wallpapers now 🌌", kWallpaper,
     {u"Привіт, я оновив Quorvell — тепер там живі шпалери в чатах 🌌", u"Oye, actualicé Quorvell y ahora tiene fondos de chat animados 🌌",
      u"Olha, atualizei o Quorvell — agora tem fundos de conversa animados 🌌", u"Ei, atualizei o Quorvell — agora tem papel de parede animado nas conversas 🌌",
      u"Hé, j’ai mis à jour Quorvell — il y a des fonds de discussion animés maintenant 🌌", u"Hey, ich hab Quorvell aktualisiert – jetzt gibt’s lebendige Chat-Hintergründe 🌌"}},
    {u"Whoa, just set Aurora. It shimmers so smoothly I can’t look away 🔥", kWallpaper,
     {u"Ого, щойно поставив «Аврору». Так плавно мерехтить, що не відірватися 🔥", u"Uf, acabo de poner Aurora. Brilla tan suave que no puedo dejar de mirarla 🔥",
      u"Uau, acabei de pôr a Aurora. Brilha tão suave que não consigo parar de olhar 🔥", u"Nossa, acabei de colocar a Aurora. Ela brilha tão suave que não dá pra parar de olhar 🔥",
      u"Waouh, je viens de mettre Aurora. Ça scintille tellement en douceur que je ne peux plus détourner les yeux 🔥", u"Wow, hab gerade Aurora eingestellt. Schimmert so sanft, ich kann nicht wegschauen 🔥"}},
    {u"Doesn’t it drain the battery? Animations usually kill the phone", kWallpaper,
     {u"А батарею не з’їдає? Анімації зазвичай садять телефон", u"¿No gasta batería? Las animaciones suelen acabar con el móvil",
      u"Não gasta a bateria? As animações costumam dar cabo do telemóvel", u"Não gasta bateria? Animação costuma acabar com o celular",
      u"Ça ne vide pas la batterie ? Les animations tuent souvent le téléphone", u"Frisst das nicht den Akku? Animationen machen das Handy meist fertig"}},
    {u"Nope — it’s static between shimmers, near-zero drain. And you pick the mode: always, on open, or on tap", kWallpaper,
     {u"Ні — між мерехтіннями воно статичне, витрата майже нульова. І режим обираєш сам: завжди, при відкритті або за дотиком",
      u"Qué va: entre destellos está quieto, casi no gasta. Y tú eliges el modo: siempre, al abrir o al tocar",
      u"Nada — entre brilhos fica parado, quase não gasta. E escolhes o modo: sempre, ao abrir ou ao tocar",
      u"Que nada — entre os brilhos fica parado, quase não gasta. E você escolhe o modo: sempre, ao abrir ou ao tocar",
      u"Non — c’est statique entre deux scintillements, presque aucune consommation. Et tu choisis le mode : toujours, à l’ouverture ou au toucher",
      u"Nö – zwischen dem Schimmern ist es statisch, fast kein Verbrauch. Und den Modus wählst du: immer, beim Öffnen oder beim Tippen"}},
    {u"Always", kWallpaper, {u"Завжди", u"Siempre", u"Sempre", u"Sempre", u"Toujours", u"Immer"}},
    {u"On open", kWallpaper, {u"При відкритті", u"Al abrir", u"Ao abrir", u"Ao abrir", u"À l’ouverture", u"Beim Öffnen"}},
    {u"On tap", kWallpaper, {u"За дотиком", u"Al tocar", u"Ao tocar", u"Ao tocar", u"Au toucher", u"Beim Tippen"}},
    // The animation mode "off": no animation, not a switch that is off.
    {u"Off", kWallpaper, {u"Без анімації", u"Sin animación", u"Sem animação", u"Sem animação", u"Sans animation", u"Ohne Animation"}},
    {u"Set wallpaper", kWallpaper, {u"Встановити", u"Establecer", u"Definir", u"Definir", u"Appliquer", u"Festlegen"}},
};
// clang-format on

int columnOf(QStringView tag)
{
    static const QStringView kColumns[] = {u"uk", u"es", u"pt", u"pt_BR", u"fr", u"de"};
    for (int i = 0; i < 6; ++i) {
        if (tag == kColumns[i]) {
            return i;
        }
    }
    return -1;
}

const Row* rowFor(QStringView english, Wave1Screen screen)
{
    for (const auto& row : kRows) {
        if ((row.screens & bit(screen)) != 0 && english == QStringView(row.en)) {
            return &row;
        }
    }
    return nullptr;
}

const std::optional<QString>& ownText(QStringView tag, const Wave1Texts& texts)
{
    static const std::optional<QString> kNone;
    if (tag == u"ru")
        return texts.ru;
    if (tag == u"uk")
        return texts.uk;
    if (tag == u"es")
        return texts.es;
    if (tag == u"pt")
        return texts.pt;
    if (tag == u"pt_BR")
        return texts.ptBr ? texts.ptBr : texts.pt;
    if (tag == u"fr")
        return texts.fr;
    if (tag == u"de")
        return texts.de;
    return kNone;
}

} // namespace

QString wave1LocaleTag(QStringView languageCode, QStringView countryCode)
{
    const auto language = languageCode.trimmed().toString().toLower();
    const auto country = countryCode.trimmed().toString().toUpper();
    if (language == QLatin1String("pt")) {
        return country == QLatin1String("BR") ? QStringLiteral("pt_BR") : QStringLiteral("pt");
    }
    return catalogueLanguageCodes().contains(language) ? language : QStringLiteral("en");
}

QString wave1LocaleTagFromLocale(const QLocale& locale)
{
    const auto language = QLocale::languageToCode(locale.language());
    const auto country
        = locale.territory() == QLocale::AnyTerritory ? QString() : QLocale::territoryToCode(locale.territory());
    return wave1LocaleTag(language, country);
}

bool wave1LocaleIsRussian(const QLocale& locale)
{
    return wave1LocaleTagFromLocale(locale) == QLatin1String("ru");
}

std::optional<QString> wave1BuiltinText(QStringView english, QStringView tag, Wave1Screen screen)
{
    const int column = columnOf(tag);
    const Row* row = column < 0 ? nullptr : rowFor(english, screen);
    if (row == nullptr) {
        return std::nullopt;
    }
    return QString::fromUtf16(row->texts[static_cast<std::size_t>(column)]);
}

int wave1BuiltinRowCount()
{
    return static_cast<int>(std::size(kRows));
}

QString wave1TextForLocale(QStringView tag, const Wave1Texts& texts, Wave1Screen screen)
{
    if (tag == u"en") {
        return texts.en;
    }
    if (const auto& own = ownText(tag, texts); own.has_value()) {
        return *own;
    }
    if (auto fromTable = wave1BuiltinText(texts.en, tag, screen)) {
        return *fromTable;
    }
    return texts.en;
}

QString wave1Text(const QLocale& locale, const Wave1Texts& texts, Wave1Screen screen)
{
    return wave1TextForLocale(wave1LocaleTagFromLocale(locale), texts, screen);
}

} // namespace quorvell::l10n
