/*
 * Keeps one fixed table from localisation keys to Brazilian Portuguese text, built on first use,
 * and looks keys up in it. Several texts carry placeholders such as %1 and %2, which the table
 * leaves unfilled. A key with no entry comes back unchanged, so a missing text shows as its key
 * rather than as nothing.
 */
#include "app/localized_strings.hpp"

#include <map>

namespace zavel::app {

namespace {

// A function-local static is built once, on the first call; C++11 makes that initialisation
// thread-safe. It also cannot be used before it is constructed, as a namespace-scope table could
// be from another file's static initialiser.
const std::map<std::string, std::string, std::less<>>& strings() {
  // std::less<> is a transparent comparator, so find can take a std::string_view without first
  // building a std::string. Keys follow prefix families: the weekday.1 to weekday.7 numbering
  // starts at Sunday, as in the day lists, and the reason. and detail. entries cover the decision
  // keys. In an initializer list with a repeated key, std::map keeps only the first entry.
  static const std::map<std::string, std::string, std::less<>> table{
      {"status.paired", "Pareado: sim"},
      {"status.unpaired", "Pareado: não"},
      {"status.child", "Criança: "},
      {"status.usedToday", "Tempo usado hoje: "},
      {"status.error", "Aviso: "},
      {"status.alreadyPaired", "Este dispositivo já está pareado."},
      {"enroll.link", "Link de pareamento: "},
      {"enroll.expires", "Válido "},
      {"enroll.scan", "Peça a um responsável para abrir o link ou ler o código:"},
      {"error.serviceUnavailable", "O serviço de proteção não respondeu."},
      {"error.noLink", "O serviço não devolveu um link de pareamento."},
      {"decision.allowed", "Internet liberada"},
      {"decision.parentPause", "Internet pausada pelos responsáveis"},
      {"decision.schedule", "Internet bloqueada pelo horário"},
      {"decision.dailyLimit", "Limite diário de internet atingido"},
      {"decision.vpn", "Internet bloqueada: VPN detectada"},
      {"decision.tor", "Internet bloqueada: Tor detectado"},
      {"decision.protectionMissing", "Internet bloqueada: proteção incompleta"},
      {"until.at", "até "},
      {"until.tomorrow", "até amanhã, "},
      {"error.differentUser", "Este computador pertence a outra conta de usuário."},
      {"error.enrollmentFailed", "Não foi possível iniciar o pareamento."},
      {"error.enrollmentExpired", "O link de pareamento expirou."},
      {"error.requestSent", "Pedido de mais tempo enviado."},
      {"error.requestFailed", "Não foi possível enviar o pedido de mais tempo."},
      {"error.startupUnavailable", "Os serviços em segundo plano não estão ativos."},
      {"error.dnsUnavailable", "A proteção de DNS não está ativa."},
      {"error.storageUnavailable", "O armazenamento protegido não está disponível."},
      {"error.filterUnavailable", "O filtro de rede não está ativo."},
      {"error.syncUnavailable", "Sem conexão com o servidor da família."},
      {"error.removalFailed", "Não foi possível remover a proteção."},
      {"weekday.1", "domingo"},
      {"weekday.2", "segunda-feira"},
      {"weekday.3", "terça-feira"},
      {"weekday.4", "quarta-feira"},
      {"weekday.5", "quinta-feira"},
      {"weekday.6", "sexta-feira"},
      {"weekday.7", "sábado"},
      // Warnings before the internet stops, shown as notifications.
      {"alert.minutes.one", "1 minuto"},
      {"alert.minutes.other", "%1 minutos"},
      {"alert.dailyLimit",
       "Seu tempo de internet de hoje acaba em %1. Que tal ir salvando o que está fazendo?"},
      {"alert.extraTime", "Seu tempo extra acaba em %1."},
      {"alert.schedule", "Daqui a %1 começa “%2” e a internet vai dar uma pausa."},
      {"alert.pause", "A internet vai dar uma pausa daqui a %1."},
      // The installation flow.
      {"setup.moveToApplications",
       "Para proteger este computador, o app precisa estar instalado na pasta de aplicativos "
       "pelo administrador."},
      {"setup.installFailed", "Não foi possível instalar a proteção. Tente de novo."},
      {"setup.backgroundApproval",
       "Falta uma autorização: permita os itens em segundo plano do Zavel Family nos ajustes "
       "do sistema."},
      {"setup.filterApproval",
       "Falta uma autorização: permita o filtro de rede do Zavel Family nos ajustes do "
       "sistema."},
      {"setup.restart", "Quase pronto: reinicie o computador para terminar a instalação."},
      {"setup.ready", "Proteção instalada e ativa."},
      // The window and the tray.
      {"menu.paired", "Este computador está protegido"},
      {"menu.open", "Abrir o Zavel Family"},
      {"menu.quit", "Sair"},
      {"nav.today", "Hoje"},
      {"nav.connect", "Conectar"},
      {"sidebar.thisMac", "Este computador"},
      {"sidebar.rules", "As regras combinadas com a sua família valem aqui."},
      {"sidebar.private", "O que você vê e escreve continua só seu."},
      {"preview.notice", "Pré-visualização com dados de exemplo"},
      {"home.hello", "Oi, %1!"},
      {"home.subtitle", "Veja como está a sua internet hoje."},
      {"reason.allowed", "Internet liberada"},
      {"reason.parentPause", "Internet pausada"},
      {"reason.schedule", "Hora de dar um tempo"},
      {"reason.dailyLimit", "O tempo de hoje acabou"},
      {"reason.temporaryPause", "Internet pausada por enquanto"},
      {"reason.protectionMissing", "A proteção precisa de ajuda"},
      {"detail.allowed", "Tudo certo! Aproveite com cuidado."},
      {"detail.parentPause", "Seu responsável pausou a internet por um tempinho."},
      {"detail.schedule", "Neste horário a internet fica desligada."},
      {"detail.dailyLimit", "Você usou todo o tempo de internet de hoje. Amanhã tem mais!"},
      {"detail.temporaryPause",
       "Foi encontrado um programa que esconde a navegação. Feche-o para voltar."},
      {"detail.protectionMissing",
       "Alguma parte da proteção não está funcionando. Chame um adulto para consertar."},
      {"setup.repair", "Consertar a proteção"},
      {"time.title", "Seu tempo hoje"},
      {"time.remaining", "restantes de %1"},
      {"time.unlimited", "Sem limite hoje"},
      {"time.used", "%1 usados hoje"},
      {"time.counting", "Só conta o tempo em que você está usando o computador."},
      {"time.ask", "Pedir mais tempo"},
      {"time.guardianDecides", "Seu responsável recebe o pedido e decide."},
      {"social.title", "Redes sociais"},
      {"social.always", "As redes sociais estão bloqueadas."},
      {"social.scheduled", "As redes sociais ficam pausadas nestes horários:"},
      {"social.paused", "Redes sociais pausadas"},
      {"rules.title", "Regras de hoje"},
      {"rules.noSchedule", "Nenhum horário especial hoje."},
      {"rules.other", "Outros dias"},
      {"rules.internetPaused", "Internet pausada"},
      {"rules.nextDay", "Vai até o dia seguinte"},
      {"rules.disabled", "Desativado"},
      {"sync.last", "Última atualização"},
      {"sync.waiting", "Esperando a primeira atualização…"},
      {"sync.offline",
       "Sem conexão com o servidor da família. As regras continuam valendo normalmente."},
      {"setup.title", "Vamos proteger este computador"},
      {"setup.subtitle", "São dois passos: instalar a proteção e conectar à conta da família."},
      {"setup.serviceTitle", "Proteção do computador"},
      {"setup.serviceBody",
       "Instala o filtro de internet e os serviços que aplicam as regras da família."},
      {"setup.install", "Instalar a proteção"},
      {"setup.pair", "Conectar à família"},
      {"setup.scan", "Leia o código com o celular do responsável"},
      {"setup.scanBody",
       "Abra a câmera do celular e aponte para o código. O computador se conecta sozinho."},
      {"setup.newCode", "Gerar um novo código"},
      {"setup.standardAccount",
       "Dica: use uma conta de usuário padrão para a criança, sem permissão de administrador."},
  };
  // The table lives until the program ends, so the reference stays valid for every caller.
  return table;
}

}  // namespace

std::string localized(std::string_view key) {
  // Both calls return the same static object, so comparing the iterator with its end() is valid.
  const auto found = strings().find(key);
  // The text is copied out. A key with no entry, such as "detail.unknown", comes back as that same
  // string.
  return found != strings().end() ? found->second : std::string(key);
}

}  // namespace zavel::app
