#include "rooms/room_system_event_text.h"

#include <array>
#include <cstring>

namespace quorvell {

namespace {

const std::array<QString, 8> kRoomLanguages = {QStringLiteral("en"), QStringLiteral("de"), QStringLiteral("es"),
    QStringLiteral("fr"), QStringLiteral("pt"), QStringLiteral("pt_BR"), QStringLiteral("ru"), QStringLiteral("uk")};

// One text per language, in the order of kRoomLanguages.
using RoomTexts = std::array<const char16_t*, 8>;

struct RoomActionTexts {
    const char* id;
    RoomTexts texts;
};

const RoomActionTexts kRoomActionLines[] = {
    {"room_member_added",
        {u"{A} added {T}.", u"{A} hat {T} hinzugefügt.", u"{A} agrego a {T}.", u"{A} a ajouté {T}.",
            u"{A} adicionou {T}.", u"{A} adicionou {T}.", u"{A} добавил {T}.", u"{A} додав {T}."}},
    {"room_member_joined",
        {u"{A} joined the room.", u"{A} ist dem Raum beigetreten.", u"{A} se unió a la sala.",
            u"{A} a rejoint le salon.", u"{A} entrou na sala.", u"{A} entrou na sala.", u"{A} присоединился к комнате.",
            u"{A} приєднався до кімнати."}},
    {"room_join_requested",
        {u"{A} requested to join the room.", u"{A} hat angefragt, dem Raum beizutreten.",
            u"{A} solicito unirse a la sala.", u"{A} a demandé à rejoindre le salon.",
            u"{A} pediu para entrar na sala.", u"{A} pediu para entrar na sala.", u"{A} запросил вступление в комнату.",
            u"{A} попросив вступити до кімнати."}},
    {"room_join_request_approved",
        {u"{A} approved a join request from {T}.", u"{A} hat die Beitrittsanfrage von {T} genehmigt.",
            u"{A} aprobó la solicitud de {T}.", u"{A} a approuvé la demande de {T}.",
            u"{A} aprovou o pedido de entrada de {T}.", u"{A} aprovou a solicitação de entrada de {T}.",
            u"{A} одобрил запрос на вступление от {T}.", u"{A} схвалив запит на вступ від {T}."}},
    {"room_join_request_declined",
        {u"{A} declined a join request from {T}.", u"{A} hat die Beitrittsanfrage von {T} abgelehnt.",
            u"{A} rechazo la solicitud de {T}.", u"{A} a refusé la demande de {T}.",
            u"{A} recusou o pedido de entrada de {T}.", u"{A} recusou a solicitação de entrada de {T}.",
            u"{A} отклонил запрос на вступление от {T}.", u"{A} відхилив запит на вступ від {T}."}},
    {"room_member_left",
        {u"{A} left the room.", u"{A} hat den Raum verlassen.", u"{A} salió de la sala.", u"{A} a quitté le salon.",
            u"{A} saiu da sala.", u"{A} saiu da sala.", u"{A} покинул комнату.", u"{A} вийшов з кімнати."}},
    {"room_member_removed",
        {u"{A} removed {T} from the room.", u"{A} hat {T} aus dem Raum entfernt.", u"{A} eliminó a {T} de la sala.",
            u"{A} a retiré {T} du salon.", u"{A} removeu {T} da sala.", u"{A} removeu {T} da sala.",
            u"{A} удалил {T} из комнаты.", u"{A} видалив {T} з кімнати."}},
    {"room_member_banned",
        {u"{A} banned {T} in the room.", u"{A} hat {T} im Raum gesperrt.", u"{A} bloqueo a {T} en la sala.",
            u"{A} a banni {T} du salon.", u"{A} bloqueou {T} na sala.", u"{A} baniu {T} na sala.",
            u"{A} заблокировал {T} в комнате.", u"{A} заблокував {T} у кімнаті."}},
    {"room_member_unbanned",
        {u"{A} unbanned {T}.", u"{A} hat {T} entsperrt.", u"{A} desbloqueo a {T}.", u"{A} a débanni {T}.",
            u"{A} desbloqueou {T}.", u"{A} desbaniu {T}.", u"{A} снял бан с {T}.", u"{A} розблокував {T}."}},
    {"room_admin_granted",
        {u"{A} made {T} an admin.", u"{A} hat {T} zum Administrator gemacht.", u"{A} hizo a {T} administrador.",
            u"{A} a défini {T} comme administrateur.", u"{A} tornou {T} administrador.",
            u"{A} tornou {T} administrador.", u"{A} сделал {T} администратором.", u"{A} зробив {T} адміністратором."}},
    {"room_admin_revoked",
        {u"{A} removed {T} from admins.", u"{A} hat {T} aus den Admins entfernt.",
            u"{A} quito a {T} de administradores.", u"{A} a retiré {T} des administrateurs.",
            u"{A} removeu {T} dos administradores.", u"{A} removeu {T} dos administradores.",
            u"{A} убрал {T} из администраторов.", u"{A} забрав права адміністратора у {T}."}},
    {"room_owner_transferred",
        {u"{A} transferred room ownership to {T2}.", u"{A} hat den Raumbesitz an {T2} übertragen.",
            u"{A} transfirió la propiedad de la sala a {T2}.", u"{A} a transféré la propriété du salon à {T2}.",
            u"{A} transferiu a propriedade da sala para {T2}.", u"{A} transferiu a propriedade da sala para {T2}.",
            u"{A} передал владение комнатой {T2}.", u"{A} передав право власності на кімнату {T2}."}},
    {"tag_set",
        {u"{A} set their room tag to \"{G}\".", u"{A} hat den eigenen Raum-Tag auf \"{G}\" gesetzt.",
            u"{A} estableció su etiqueta de sala en \"{G}\".", u"{A} a défini son tag de salon sur \"{G}\".",
            u"{A} definiu a sua etiqueta da sala como \"{G}\".", u"{A} definiu sua etiqueta da sala como \"{G}\".",
            u"{A} установил тег в комнате: \"{G}\".", u"{A} встановив тег у кімнаті: \"{G}\"."}},
    {"tag_cleared",
        {u"{A} cleared their room tag.", u"{A} hat den eigenen Raum-Tag gelöscht.", u"{A} borro su etiqueta de sala.",
            u"{A} a effacé son tag de salon.", u"{A} limpou a sua etiqueta da sala.",
            u"{A} limpou sua etiqueta da sala.", u"{A} очистил свой тег в комнате.",
            u"{A} очистив свій тег у кімнаті."}},
    {"settings_with",
        {u"{A} updated room settings: {KEYS}.", u"{A} hat Raumeinstellungen aktualisiert: {KEYS}.",
            u"{A} actualizó ajustes de la sala: {KEYS}.", u"{A} a mis à jour les réglages du salon : {KEYS}.",
            u"{A} atualizou definições da sala: {KEYS}.", u"{A} atualizou configurações da sala: {KEYS}.",
            u"{A} обновил настройки комнаты: {KEYS}.", u"{A} оновив налаштування кімнати: {KEYS}."}},
    {"settings_without",
        {u"{A} updated room settings.", u"{A} hat die Raumeinstellungen aktualisiert.",
            u"{A} actualizó los ajustes de la sala.", u"{A} a mis à jour les réglages du salon.",
            u"{A} atualizou as definições da sala.", u"{A} atualizou as configurações da sala.",
            u"{A} обновил настройки комнаты.", u"{A} оновив налаштування кімнати."}},
    {"profile_title",
        {u"{A} changed the room name.", u"{A} hat den Raumnamen geändert.", u"{A} cambio el nombre de la sala.",
            u"{A} a modifié le nom du salon.", u"{A} alterou o nome da sala.", u"{A} alterou o nome da sala.",
            u"{A} изменил название комнаты.", u"{A} змінив назву кімнати."}},
    {"profile_description",
        {u"{A} updated the room description.", u"{A} hat die Raumbeschreibung aktualisiert.",
            u"{A} actualizó la descripción de la sala.", u"{A} a mis à jour la description du salon.",
            u"{A} atualizou a descrição da sala.", u"{A} atualizou a descrição da sala.",
            u"{A} обновил описание комнаты.", u"{A} оновив опис кімнати."}},
    {"profile_avatar",
        {u"{A} updated the room photo.", u"{A} hat das Raumfoto aktualisiert.", u"{A} actualizó la foto de la sala.",
            u"{A} a mis à jour la photo du salon.", u"{A} atualizou a foto da sala.", u"{A} atualizou a foto da sala.",
            u"{A} обновил фото комнаты.", u"{A} оновив фото кімнати."}},
    {"profile_other",
        {u"{A} updated the room profile.", u"{A} hat das Raumprofil aktualisiert.",
            u"{A} actualizó el perfil de la sala.", u"{A} a mis à jour le profil du salon.",
            u"{A} atualizou o perfil da sala.", u"{A} atualizou o perfil da sala.", u"{A} обновил профиль комнаты.",
            u"{A} оновив профіль кімнати."}},
    {"role_plain",
        {u"{A} updated {T}'s role.", u"{A} hat die Rolle von {T} aktualisiert.", u"{A} actualizó el rol de {T}.",
            u"{A} a mis à jour le rôle de {T}.", u"{A} atualizou a função de {T}.", u"{A} atualizou a função de {T}.",
            u"{A} обновил роль {T}.", u"{A} оновив роль {T}."}},
    {"role_with",
        {u"{A} made {T} {R}.", u"{A} hat {T} zu {R} gemacht.", u"{A} hizo a {T} {R}.", u"{A} a défini {T} comme {R}.",
            u"{A} tornou {T} {R}.", u"{A} tornou {T} {R}.", u"{A} сделал {T} {R}.", u"{A} зробив {T} {R}."}},
};

const RoomActionTexts kRoomSettingLabels[] = {
    {"reactions_mode",
        {u"reactions", u"Reaktionen", u"reacciones", u"réactions", u"reações", u"reações", u"реакции", u"реакції"}},
    {"allow_text",
        {u"text messages", u"Textnachrichten", u"mensajes de texto", u"messages texte", u"mensagens de texto",
            u"mensagens de texto", u"текстовые сообщения", u"текстові повідомлення"}},
    {"allow_media", {u"media", u"Medien", u"medios", u"médias", u"multimédia", u"mídia", u"медиа", u"медіа"}},
    {"allow_add_members",
        {u"adding members", u"Mitglieder hinzufügen", u"agregar miembros", u"ajout de membres", u"adicionar membros",
            u"adicionar membros", u"добавление участников", u"додавання учасників"}},
    {"allow_pin_messages",
        {u"pinning", u"Anheften", u"fijar mensajes", u"épinglage", u"fixar mensagens", u"fixar mensagens",
            u"закрепление", u"закріплення"}},
    {"allow_change_group_info",
        {u"room profile editing", u"Raumprofil bearbeiten", u"edición del perfil de sala",
            u"modification du profil du salon", u"edição do perfil da sala", u"edição do perfil da sala",
            u"изменение профиля комнаты", u"редагування профілю кімнати"}},
    {"allow_change_tag",
        {u"tag editing", u"Tag bearbeiten", u"edición de etiqueta", u"modification du tag", u"edição da etiqueta",
            u"edição da etiqueta", u"изменение тега", u"редагування тегу"}},
    {"join_approval_required",
        {u"join approval", u"Beitrittsfreigabe", u"aprobación de entrada", u"approbation d’adhésion",
            u"aprovação de entrada", u"aprovação de entrada", u"одобрение вступления", u"схвалення вступу"}},
    {"chat_history_visible",
        {u"chat history visibility", u"Sichtbarkeit des Chatverlaufs", u"visibilidad del historial",
            u"visibilité de l’historique", u"visibilidade do histórico", u"visibilidade do histórico",
            u"видимость истории", u"видимість історії"}},
};

const RoomActionTexts kRoomRoleLabels[] = {
    {"admin",
        {u"an admin", u"einem Administrator", u"administrador", u"administrateur", u"administrador", u"administrador",
            u"администратором", u"адміністратором"}},
    {"moderator",
        {u"a moderator", u"einem Moderator", u"moderador", u"modérateur", u"moderador", u"moderador", u"модератором",
            u"модератором"}},
    {"member",
        {u"a member", u"einem Mitglied", u"miembro", u"membre", u"membro", u"membro", u"обычным участником",
            u"учасником"}},
    {"restricted",
        {u"a restricted member", u"einem eingeschränkten Mitglied", u"miembro restringido", u"membre restreint",
            u"membro restrito", u"membro restrito", u"ограниченным участником", u"учасником з обмеженнями"}},
    {"guest",
        {u"a read-only member", u"einem Nur-Lesen-Mitglied", u"miembro de solo lectura", u"membre en lecture seule",
            u"membro apenas leitura", u"membro somente leitura", u"участником только для чтения",
            u"учасником лише для читання"}},
};

const RoomActionTexts kRoomParticipantLabels[] = {
    {"youSubject", {u"You", u"Du", u"Tú", u"Vous", u"Você", u"Você", u"Вы", u"Ви"}},
    {"youObject", {u"you", u"dich", u"ti", u"vous", u"você", u"você", u"вас", u"вас"}},
    {"youTo", {u"you", u"dich", u"ti", u"vous", u"você", u"você", u"вам", u"вам"}},
    {"nobodySubject", {u"Someone", u"Jemand", u"Alguien", u"Quelqu’un", u"Alguém", u"Alguém", u"Кто-то", u"Хтось"}},
    {"nobodyOther",
        {u"this member", u"dieses Mitglied", u"este miembro", u"ce membre", u"este membro", u"este membro",
            u"этого участника", u"цього учасника"}},
};

int roomLanguageIndex(const QString& tag)
{
    for (size_t i = 0; i < kRoomLanguages.size(); ++i) {
        if (kRoomLanguages[i] == tag) {
            return static_cast<int>(i);
        }
    }
    return 0;
}

template <size_t N> const RoomTexts* roomTextsFor(const RoomActionTexts (&table)[N], const QString& id)
{
    for (const RoomActionTexts& row : table) {
        if (id == QLatin1String(row.id)) {
            return &row.texts;
        }
    }
    return nullptr;
}

QString roomText(const RoomTexts& texts, int language)
{
    return QString::fromUtf16(texts[static_cast<size_t>(language)]);
}

enum class ParticipantCase { subject, object, to };

QString participantLabel(const std::optional<QString>& name, const std::optional<QString>& id,
    const std::optional<QString>& reader, ParticipantCase grammaticalCase, int language)
{
    const QString readerId = reader.value_or(QString()).trimmed();
    const QString participantId = id.value_or(QString()).trimmed();
    if (!readerId.isEmpty() && readerId == participantId) {
        const char* form = grammaticalCase == ParticipantCase::subject ? "youSubject"
            : grammaticalCase == ParticipantCase::object               ? "youObject"
                                                                       : "youTo";
        return roomText(*roomTextsFor(kRoomParticipantLabels, QLatin1String(form)), language);
    }
    const QString trimmedName = name.value_or(QString()).trimmed();
    if (!trimmedName.isEmpty()) {
        return trimmedName;
    }
    if (!participantId.isEmpty()) {
        return participantId;
    }
    const char* nobody = grammaticalCase == ParticipantCase::subject ? "nobodySubject" : "nobodyOther";
    return roomText(*roomTextsFor(kRoomParticipantLabels, QLatin1String(nobody)), language);
}

// Fills the placeholders in one pass: a name that holds "{T}" stays as it is.
QString expandRoomLine(const QString& line, const QList<std::pair<QString, QString>>& values)
{
    QString out;
    int i = 0;
    while (i < line.size()) {
        if (line[i] == QLatin1Char('{')) {
            const int close = line.indexOf(QLatin1Char('}'), i);
            if (close > i) {
                const QString name = line.mid(i + 1, close - i - 1);
                bool replaced = false;
                for (const auto& [key, value] : values) {
                    if (key == name) {
                        out += value;
                        replaced = true;
                        break;
                    }
                }
                if (replaced) {
                    i = close + 1;
                    continue;
                }
            }
        }
        out += line[i];
        ++i;
    }
    return out;
}

QString firstKeyWithPrefix(const QStringList& keys, const QString& prefix, bool* found)
{
    for (const QString& key : keys) {
        if (key.startsWith(prefix)) {
            *found = true;
            return key.mid(prefix.size());
        }
    }
    *found = false;
    return QString();
}

} // namespace

QString roomLocaleTagFromString(const QString& locale)
{
    const QString text = locale.trimmed().replace(QLatin1Char('-'), QLatin1Char('_'));
    if (text.isEmpty()) {
        return QStringLiteral("en");
    }
    const QStringList parts = text.split(QLatin1Char('_'));
    const QString language = parts.value(0).toLower();
    if (language == QLatin1String("pt")) {
        return parts.size() > 1 && parts[1].compare(QLatin1String("br"), Qt::CaseInsensitive) == 0
            ? QStringLiteral("pt_BR")
            : QStringLiteral("pt");
    }
    for (const char* known : {"de", "en", "es", "fr", "ru", "uk"}) {
        if (language == QLatin1String(known)) {
            return language;
        }
    }
    return QStringLiteral("en");
}

QString formatSystemEventText(const RoomSystemEventFields& event, bool russian,
    const std::optional<QString>& readerProfileId, const std::optional<QString>& localeTag)
{
    const QString tag
        = localeTag ? roomLocaleTagFromString(*localeTag) : (russian ? QStringLiteral("ru") : QStringLiteral("en"));
    const int language = roomLanguageIndex(tag);
    const QString action = event.action.trimmed();
    const QString stored = event.text.trimmed();
    if (!action.isEmpty()) {
        const QString a = participantLabel(
            event.actorDisplayName, event.actorProfileId, readerProfileId, ParticipantCase::subject, language);
        const QString t = participantLabel(
            event.targetDisplayName, event.targetProfileId, readerProfileId, ParticipantCase::object, language);
        const QString t2 = participantLabel(
            event.targetDisplayName, event.targetProfileId, readerProfileId, ParticipantCase::to, language);
        QStringList keys;
        for (const QString& key : event.changedKeys) {
            if (!key.trimmed().isEmpty()) {
                keys << key.trimmed();
            }
        }
        QList<std::pair<QString, QString>> values
            = {{QStringLiteral("A"), a}, {QStringLiteral("T"), t}, {QStringLiteral("T2"), t2}};
        auto line = [&](const char* id) {
            return expandRoomLine(roomText(*roomTextsFor(kRoomActionLines, QLatin1String(id)), language), values);
        };
        const RoomTexts* direct
            = action.startsWith(QLatin1String("room_")) ? roomTextsFor(kRoomActionLines, action) : nullptr;
        if (direct != nullptr) {
            return expandRoomLine(roomText(*direct, language), values);
        }
        if (action == QLatin1String("room_role_changed")) {
            bool found = false;
            const QString role = firstKeyWithPrefix(keys, QStringLiteral("role:"), &found).trimmed().toLower();
            if (const RoomTexts* label = found ? roomTextsFor(kRoomRoleLabels, role) : nullptr) {
                values.append({QStringLiteral("R"), roomText(*label, language)});
                return line("role_with");
            }
            return line("role_plain");
        }
        if (action == QLatin1String("room_profile_updated")) {
            keys.removeDuplicates();
            if (keys.size() == 1 && keys[0] == QLatin1String("title")) {
                return line("profile_title");
            }
            if (keys.size() == 1 && keys[0] == QLatin1String("description")) {
                return line("profile_description");
            }
            if (keys.size() == 1 && keys[0] == QLatin1String("avatar")) {
                return line("profile_avatar");
            }
            return line("profile_other");
        }
        if (action == QLatin1String("room_settings_updated")) {
            QStringList labels;
            for (const QString& key : keys) {
                QString label = key;
                if (key == QLatin1String("slow_mode")) {
                    label = QStringLiteral("slow mode");
                } else if (const RoomTexts* texts = roomTextsFor(kRoomSettingLabels, key)) {
                    label = roomText(*texts, language);
                }
                if (!label.trimmed().isEmpty() && !labels.contains(label)) {
                    labels << label;
                }
            }
            if (labels.isEmpty()) {
                return line("settings_without");
            }
            values.append({QStringLiteral("KEYS"), labels.join(QStringLiteral(", "))});
            return line("settings_with");
        }
        if (action == QLatin1String("room_member_tag_updated")) {
            bool found = false;
            const QString tagText = firstKeyWithPrefix(keys, QStringLiteral("tag:"), &found).trimmed();
            if (tagText.isEmpty()) {
                return line("tag_cleared");
            }
            values.append({QStringLiteral("G"), tagText});
            return line("tag_set");
        }
    }
    if (!stored.isEmpty()) {
        return stored;
    }
    // No other language has its own wording of this fallback.
    return tag == QLatin1String("ru") ? QStringLiteral("Системное сообщение") : QStringLiteral("System message");
}

} // namespace quorvell
