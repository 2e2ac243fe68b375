#include "app/localized_strings.hpp"

#include <map>

namespace zavel::app {

namespace {

const std::map<std::string, std::string, std::less<>>& strings() {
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
  };
  return table;
}

}  // namespace

std::string localized(std::string_view key) {
  const auto found = strings().find(key);
  return found != strings().end() ? found->second : std::string(key);
}

}  // namespace zavel::app
