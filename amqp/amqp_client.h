#pragma once
// One AMQP 0-9-1 connection to a broker: handshake, heartbeats, frame dispatch to its channels,
// and reconnection after failures.

#include "amqp_global.h"

#include <QAbstractSocket>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QSslConfiguration>
#include <QSslError>

class AmqpAuthenticator;
class AmqpClientPrivate;
class AmqpExchange;
class AmqpQueue;

// Time constants of a connection. The defaults are the production values; tests shorten them.
struct AmqpTimings
{
    int firstRetryDelay = 1000;    // ms; the first back-off step after a failure
    int retryGrowthLimit = 120000; // ms; the delay grows fivefold while it is below this
    int openTimeout = 30000;       // ms from the start of the TCP connect to connection.open-ok
    int heartbeatUnit = 1000;      // ms per negotiated heartbeat second
};

class AmqpClient : public QObject
{
    Q_OBJECT
    Q_PROPERTY(quint16 port READ port WRITE setPort)
    Q_PROPERTY(QString host READ host WRITE setHost)
    Q_PROPERTY(QString virtualHost READ virtualHost WRITE setVirtualHost)
    Q_PROPERTY(QString user READ user WRITE setUser)
    Q_PROPERTY(QString password READ password WRITE setPassword)
    Q_PROPERTY(bool autoReconnect READ autoReconnect WRITE setAutoReconnect)
    Q_PROPERTY(quint16 channelMax READ channelMax WRITE setChannelMax)
    Q_PROPERTY(qint32 frameMax READ frameMax WRITE setFrameMax)
    Q_PROPERTY(quint16 heartbeatDelay READ heartbeatDelay WRITE setHeartbeatDelay)

public:
    explicit AmqpClient(QObject* parent = nullptr);
    ~AmqpClient() override;

    bool isConnected() const;
    // The broker has blocked this connection (connection.blocked, for instance during a memory
    // alarm) and reads nothing from it until it unblocks it.
    bool isBlocked() const;

    quint16 port() const;
    void setPort(quint16 port);
    QString host() const;
    void setHost(const QString& host);
    QString virtualHost() const;
    void setVirtualHost(const QString& virtualHost);
    // Login and password of an AMQPLAIN authenticator; other authenticators have neither.
    QString user() const;
    void setUser(const QString& user);
    QString password() const;
    void setPassword(const QString& password);
    bool autoReconnect() const;
    void setAutoReconnect(bool value);

    // Negotiated values once connected, the requested ones before; the setters act on the next
    // connection and are ignored while connected.
    quint16 channelMax() const;
    void setChannelMax(quint16 channelMax);
    qint32 frameMax() const;
    void setFrameMax(qint32 frameMax);
    quint16 heartbeatDelay() const;
    void setHeartbeatDelay(quint16 seconds);

    // The client takes ownership of the authenticator and releases the previous one.
    void setAuthenticator(AmqpAuthenticator* authenticator);
    AmqpAuthenticator* auth() const;

    AmqpTimings timings() const;
    void setTimings(const AmqpTimings& timings);

    static int writeTimeout();
    static void setWriteTimeout(int msecs);

    QAbstractSocket::SocketError socketError() const;
    QAbstractSocket::SocketState socketState() const;
    AMQP::Error error() const;
    QString errorString() const;

    QSslConfiguration sslConfiguration() const;
    void setSslConfiguration(const QSslConfiguration& configuration);

    // "amqp://user:password@host:port/vhost" or "amqps://..."; an empty URI keeps the settings.
    void connectToHost(const QString& uri = QString());
    void connectToHost(const QHostAddress& address, quint16 port = 5672);
    void disconnectFromHost();

    // The exchange or queue of that name on this connection: the one already made, or a new one on
    // its own channel (-1: the lowest free number). A queue without a name is named by the broker.
    AmqpExchange* createExchange(int channelNumber = -1);
    AmqpExchange* createExchange(const QString& name, int channelNumber = -1);
    AmqpQueue* createQueue(int channelNumber = -1);
    AmqpQueue* createQueue(const QString& name, int channelNumber = -1);

Q_SIGNALS:
    void connected();
    void disconnected();
    void blocked(const QString& reason);
    void unblocked();
    void error(AMQP::Error error);
    void socketError(QAbstractSocket::SocketError error);
    void socketStateChanged(QAbstractSocket::SocketState state);
    void sslErrors(const QList<QSslError>& errors);

public Q_SLOTS:
    void ignoreSslErrors(const QList<QSslError>& errors);

private Q_SLOTS:
    void _q_socketConnected();
    void _q_socketDisconnected();
    void _q_readyRead();
    void _q_socketError(QAbstractSocket::SocketError error);
    void _q_heartbeat();
    void _q_connect();
    void _q_disconnect();

private:
    Q_DISABLE_COPY(AmqpClient)
    Q_DECLARE_PRIVATE(AmqpClient)
    AmqpClientPrivate* const d_ptr;
    friend class AmqpChannelPrivate;
};
