/*
 * Supplies the SQL texts of the row classes: the base gives empty ones, which TxObject::query
 * refuses for a select, and TVT_Cluster overrides all but the update.
 */
#include "vtdbapi/DBObj.h"

std::string DBObj::getSelectStatement(bool) const { return std::string(); }
std::string DBObj::getDeleteStatement(bool) const { return std::string(); }
std::string DBObj::getUpdateStatement(bool) const { return std::string(); }
std::string DBObj::getInsertStatement() const { return std::string(); }

// Same order as the full select list below, since TxObject::query reads each column by its kind
// here.
std::vector<DBValue::Kind> TVT_Cluster::columns() const {
  return {DBValue::TEXT, DBValue::TEXT, DBValue::NUMBER};
}

std::string TVT_Cluster::getSelectStatement(bool first_column) const {
  return first_column ? "SELECT cluster_name FROM vt_cluster"
                      : "SELECT cluster_name, source, loaded FROM vt_cluster";
}

std::string TVT_Cluster::getDeleteStatement(bool) const { return "DELETE FROM vt_cluster"; }

std::string TVT_Cluster::getInsertStatement() const {
  return "INSERT INTO vt_cluster (cluster_name, source, loaded) VALUES (?, ?, ?)";
}
